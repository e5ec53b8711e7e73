// The table of TLS server certificates a client meets, shared by the Linux test (hikoon-sim
// in-process, tests/hikoon/tls_failures_test.cpp) and the Windows one (hikoon-sim processes the
// driver started, tests/e2e/sim_process_test.cpp). Each name is also the stem of the certificate
// file that scripts/make-test-certs.sh writes ("expired" → expired.pem and expired.key) and, upper
// case with "_" for "-", the suffix of NORTA_TLS_CASE_… under which the driver names its URL.
//
//   for (const test::TlsCase& c : test::TLS_CASES) { ... test::tls_outcome(url, ca_file) ... }
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "platform/http_client.h"

namespace norta::test {

struct TlsCase {
  std::string_view name;
  std::string_view cert_stem;     // the certificate the listener serves
  bool request_client_cert;       // the listener asks for a client certificate
  std::optional<TlsCause> cause;  // nullopt: the request succeeds
  std::string_view words;         // in the user's text of the failure
  // The name the client asks for: an address is matched against the certificate's IP entries,
  // a name against its DNS names (on Windows two different checks).
  std::string_view host = "127.0.0.1";
};

inline constexpr TlsCase TLS_CASES[] = {
    {"expired", "expired", false, TlsCause::kClock, "请检查电脑的日期和时间"},
    {"not-yet-valid", "not-yet-valid", false, TlsCause::kClock, "请检查电脑的日期和时间"},
    {"wrong-name", "wrong-name", false, TlsCause::kWrongHost, "服务器证书与该地址不符"},
    {"wrong-name-by-name", "wrong-name", false, TlsCause::kWrongHost, "服务器证书与该地址不符",
     "localhost"},
    {"unknown-ca", "unknown-ca", false, TlsCause::kUntrusted, "不是由受信任的机构签发的"},
    {"client-cert-requested", "server", true, std::nullopt, ""},
};

// The environment variable that names the URL of a case's listener: "NORTA_TLS_CASE_WRONG_NAME".
std::string tls_case_variable(const TlsCase& c);

// "https://{c.host}:{port}", the address of a case's listener.
std::string tls_case_url(const TlsCase& c, std::uint16_t port);

// GET "/legal/index" at `base_url` (no cookie) with a client that trusts only `ca_file`: the
// HTTP status, or the transport failure.
struct TlsOutcome {
  int status = 0;
  std::optional<TransportError> error;
};
TlsOutcome tls_outcome(const std::string& base_url, const std::string& ca_file);

// The expectations of one case (gtest): kTls of its cause, the cause's words and its host in the
// text; or an HTTP answer.
void expect_tls_case(const TlsCase& c, const TlsOutcome& outcome);

}  // namespace norta::test

namespace norta {
// For gtest's failure messages.
inline void PrintTo(TlsCause cause, std::ostream* out) {
  static constexpr const char* NAMES[] = {"kClock", "kUntrusted", "kWrongHost", "kRevoked",
                                          "kOther"};
  *out << NAMES[static_cast<int>(cause)];
}
}  // namespace norta
