/*
 * Turns a row of the certificate table into a variable name, a URL and the checks on a request's
 * outcome. tls_outcome() catches a transport failure and stores it, so that expect_tls_case() can
 * examine it afterwards like any other value.
 */
#include "support/tls_cases.h"

#include <gtest/gtest.h>

#include <chrono>

#include "common/ascii.h"

namespace norta::test {

std::string tls_case_variable(const TlsCase& c) {
  std::string name = "NORTA_TLS_CASE_";
  for (const char ch : c.name) {
    // The name "not-yet-valid" gives NORTA_TLS_CASE_NOT_YET_VALID; its n becomes 110 - 97 + 65 =
    // 78, which is N.
    name += ch == '-' ? '_' : static_cast<char>(is_ascii_lower(ch) ? ch - 'a' + 'A' : ch);
  }
  return name;
}

std::string tls_case_url(const TlsCase& c, std::uint16_t port) {
  return "https://" + std::string(c.host) + ":" + std::to_string(port);
}

TlsOutcome tls_outcome(const std::string& base_url, const std::string& ca_file) {
  TlsOutcome outcome;
  try {
    HttpRequest request;
    request.url = base_url + "/legal/index";
    request.timeout = std::chrono::seconds(20);
    // A transport failure leaves status at 0; exceptions of other types pass through to the test.
    outcome.status = make_http_client({.ca_file = ca_file})->perform(request).status;
  } catch (const TransportError& error) {
    outcome.error = error;
  }
  return outcome;
}

void expect_tls_case(const TlsCase& c, const TlsOutcome& outcome) {
  if (!c.cause) {
    // gtest evaluates the streamed message just when the check fails, so an empty error is not
    // dereferenced.
    EXPECT_FALSE(outcome.error) << outcome.error->what();
    EXPECT_NE(outcome.status, 0);  // an HTTP answer (the login page wants a cookie: 400)
    return;
  }
  // A failed ASSERT returns from this function, which guards the dereference below; the calling
  // test itself goes on.
  ASSERT_TRUE(outcome.error) << "no failure, HTTP " << outcome.status;
  const TransportError& error = *outcome.error;
  EXPECT_EQ(error.kind(), TransportError::Kind::kTls) << error.what();
  EXPECT_EQ(error.tls_cause(), c.cause) << error.what();
  const std::string text = error.what();
  EXPECT_NE(text.find(c.words), std::string::npos) << text;
  EXPECT_NE(text.find("无法与 " + std::string(c.host) + " 建立安全连接"), std::string::npos)
      << text;
}

}  // namespace norta::test
