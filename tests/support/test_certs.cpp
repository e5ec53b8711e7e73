#include "support/test_certs.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

namespace norta::test {
namespace {

namespace fs = std::filesystem;

fs::path fresh_temp_dir() {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path dir =
        fs::temp_directory_path() / ("norta-test-certs-" + std::to_string(random()));
    if (fs::create_directory(dir)) {
      fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
      return dir;
    }
  }
  throw std::runtime_error("cannot create a temporary folder for test certificates");
}

void run(const std::string& command) {
  // Paths are our own temporary folder; the tool's chatter goes nowhere.
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("openssl failed making test certificates");
  }
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

void make_authority(const fs::path& dir, const std::string& name, const std::string& subject) {
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 7"
      " -subj '/CN=" +
      subject + "'" +
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign" +
      " -keyout " + quoted(dir / (name + ".key")) + " -out " + quoted(dir / (name + ".pem")));
}

class Holder {
 public:
  Holder() {
    certs_.dir = fresh_temp_dir();
    const fs::path& dir = certs_.dir;
    certs_.ca_cert = dir / "ca.pem";
    certs_.server_cert = dir / "server.pem";
    certs_.server_key = dir / "server.key";
    certs_.other_ca_cert = dir / "other-ca.pem";

    make_authority(dir, "ca", "Norta Test CA");
    make_authority(dir, "other-ca", "Unrelated Test CA");
    {
      std::ofstream extensions(dir / "server.ext");
      extensions << "basicConstraints=critical,CA:FALSE\n"
                    "keyUsage=critical,digitalSignature\n"
                    "extendedKeyUsage=serverAuth\n"
                    "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost,DNS:*.localhost,"
                    "DNS:*.cos.ap-shanghai.localhost\n";
    }
    run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -subj '/CN=localhost' -keyout " +
        quoted(certs_.server_key) + " -out " + quoted(dir / "server.csr"));
    run("openssl x509 -req -days 7 -in " + quoted(dir / "server.csr") + " -CA " +
        quoted(certs_.ca_cert) + " -CAkey " + quoted(dir / "ca.key") + " -CAcreateserial" +
        " -extfile " + quoted(dir / "server.ext") + " -out " + quoted(certs_.server_cert));
  }

  ~Holder() {
    std::error_code ignored;
    fs::remove_all(certs_.dir, ignored);
  }

  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  const TestCerts& certs() const { return certs_; }

 private:
  TestCerts certs_;
};

}  // namespace

const TestCerts& test_certs() {
  static const Holder holder;
  return holder.certs();
}

}  // namespace norta::test
