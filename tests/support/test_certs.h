// TLS material for tests, made fresh at run time by scripts/make-test-certs.sh (certificates are
// never committed: they would expire).
//
// The first call creates, in a new temporary folder, a test certificate authority, a server
// certificate it signed for 127.0.0.1, ::1, localhost and *.localhost names (the storage
// service's virtual-hosted names such as "legal-1305250541.cos.ap-shanghai.localhost" are
// covered by "*.cos.ap-shanghai.localhost"), a second, unrelated authority, and one server
// certificate for each way a certificate fails: expired, not yet valid, for another name, and
// signed by the unrelated authority. The folder lives until the test program exits. Thread-safe;
// throws std::runtime_error when the script fails.
//
//   const TestCerts& certs = test_certs();
//   norta::sim::HikoonSim sim({.cert_file = path_to_utf8(certs.server_cert),
//                              .key_file = path_to_utf8(certs.server_key)});
//   HttpClientOptions options{.ca_file = path_to_utf8(certs.ca_cert)};
#pragma once

#include <filesystem>

namespace norta::test {

struct TestCerts {
  std::filesystem::path dir;
  std::filesystem::path ca_cert;        // PEM: the authority that signed server_cert
  std::filesystem::path server_cert;    // PEM: the server certificate
  std::filesystem::path server_key;     // PEM: its private key (unencrypted)
  std::filesystem::path other_ca_cert;  // PEM: an authority that signed only unknown_ca below

  // The failing server certificates, each with its key at the same path with ".key" in place of
  // ".pem": all name the same hosts as server_cert except wrong_name (only "wrong.example").
  std::filesystem::path expired;
  std::filesystem::path not_yet_valid;
  std::filesystem::path wrong_name;
  std::filesystem::path unknown_ca;
};

// The key of one of the certificates above.
std::filesystem::path key_of(const std::filesystem::path& cert);

const TestCerts& test_certs();

}  // namespace norta::test
