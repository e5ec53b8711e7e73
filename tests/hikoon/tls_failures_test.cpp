// TLS failures against hikoon-sim's listener with a certificate made for each case: the cause
// named in the user's words, never retried; a handshake cut short is a connect failure, retried.
// The Windows build runs the same table in tests/e2e/sim_process_test.cpp.
#include <gtest/gtest.h>

#include "hikoon/retry_policy.h"
#include "platform/files.h"
#include "sim/hikoon_sim.h"
#include "support/flaky_proxy.h"
#include "support/test_certs.h"
#include "support/tls_cases.h"

namespace norta {
namespace {

bool retried(const TransportError& error) {
  return should_retry(RetryPolicy{}, AttemptFailure{.transport = error.kind()}, 1);
}

TEST(TlsFailures, NameTheirCauseAndAreNotRetried) {
  const test::TestCerts& certs = test::test_certs();
  for (const test::TlsCase& c : test::TLS_CASES) {
    SCOPED_TRACE(c.name);
    const auto cert = certs.dir / (std::string(c.cert_stem) + ".pem");
    sim::HikoonSim sim({.cert_file = path_to_utf8(cert),
                        .key_file = path_to_utf8(test::key_of(cert)),
                        .request_client_cert = c.request_client_cert});
    const test::TlsOutcome outcome =
        test::tls_outcome(test::tls_case_url(c, sim.port()), path_to_utf8(certs.ca_cert));
    test::expect_tls_case(c, outcome);
    if (outcome.error) {
      EXPECT_FALSE(retried(*outcome.error));
    }
  }
}

TEST(TlsFailures, AHandshakeCutShortIsAConnectFailureAndRetried) {
  const test::TestCerts& certs = test::test_certs();
  sim::HikoonSim sim(
      {.cert_file = path_to_utf8(certs.server_cert), .key_file = path_to_utf8(certs.server_key)});
  using Cut = test::FlakyProxy::Cut;
  for (const Cut cut : {Cut::kReset, Cut::kClose}) {
    test::FlakyProxy front(sim.port(), {.cut_connections = 1, .cut = cut});
    const test::TlsOutcome outcome = test::tls_outcome(
        "https://127.0.0.1:" + std::to_string(front.port()), path_to_utf8(certs.ca_cert));
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->kind(), TransportError::Kind::kConnect) << outcome.error->what();
    EXPECT_EQ(outcome.error->tls_cause(), std::nullopt);
    EXPECT_TRUE(retried(*outcome.error));
  }
}

}  // namespace
}  // namespace norta
