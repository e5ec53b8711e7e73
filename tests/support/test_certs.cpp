/*
 * Runs the certificate script on first use and hands out the paths of what it made. The first
 * test_certs() call constructs a static Holder, which creates a folder, runs the script on it and
 * fills in the paths; later calls return the same object. The Holder's destructor removes the
 * folder at program exit, so the files must not be needed after that.
 */
#include "support/test_certs.h"

#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

#include "norta/test_paths.h"

namespace norta::test {
namespace {

namespace fs = std::filesystem;

fs::path fresh_temp_dir() {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path dir =
        fs::temp_directory_path() / ("norta-test-certs-" + std::to_string(random()));
    // create_directory returns false when the name already exists; another random name is then
    // tried instead of sharing that folder.
    if (fs::create_directory(dir)) {
      // The folder will hold private keys, so access is cut to the owner before the script writes
      // anything.
      fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
      return dir;
    }
  }
  throw std::runtime_error("cannot create a temporary folder for test certificates");
}

// The quotes keep the shell from splitting a path at spaces or expanding a $ in it.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

class Holder {
 public:
  Holder() {
    certs_.dir = fresh_temp_dir();
    const fs::path& dir = certs_.dir;
    // The tool's chatter goes nowhere; the paths are our own temporary folder.
    const fs::path script = fs::path(NORTA_SOURCE_DIR) / "scripts" / "make-test-certs.sh";
    if (std::system((quoted(script) + " " + quoted(dir) + " >/dev/null 2>&1").c_str()) != 0) {
      throw std::runtime_error("scripts/make-test-certs.sh failed making test certificates");
    }
    certs_.ca_cert = dir / "ca.pem";
    certs_.server_cert = dir / "server.pem";
    certs_.server_key = dir / "server.key";
    certs_.other_ca_cert = dir / "other-ca.pem";
    certs_.expired = dir / "expired.pem";
    certs_.not_yet_valid = dir / "not-yet-valid.pem";
    certs_.wrong_name = dir / "wrong-name.pem";
    certs_.unknown_ca = dir / "unknown-ca.pem";
  }

  ~Holder() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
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

fs::path key_of(const fs::path& cert) {
  fs::path key = cert;
  return key.replace_extension(".key");
}

const TestCerts& test_certs() {
  // If the constructor throws, the static stays uninitialised and the next call tries again.
  static const Holder holder;
  return holder.certs();
}

}  // namespace norta::test
