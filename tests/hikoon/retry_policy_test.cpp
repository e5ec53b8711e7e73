// The storage requests' retry policy: which failures are tried again, and how long before.
#include "hikoon/retry_policy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string_view>

namespace norta {
namespace {

using namespace std::chrono_literals;

TEST(RetryPolicy, RetriesOnlyTransientFailuresWhileAttemptsAreLeft) {
  const RetryPolicy policy;
  using Kind = TransportError::Kind;
  struct Case {
    std::string_view name;
    AttemptFailure failure;
    int attempt;
    bool retry;
  };
  const Case cases[] = {
      {"503 on the first try", {503, {}}, 1, true},
      {"500 on the third try", {500, {}}, 3, true},
      {"500 on the last try", {500, {}}, 4, false},
      {"403 signature refused", {403, {}}, 1, false},
      {"404 no such upload", {404, {}}, 1, false},
      {"time-out", {0, Kind::kTimeout}, 1, true},
      {"second time-out: each costs a whole wait", {0, Kind::kTimeout}, 2, false},
      {"connection reset", {0, Kind::kOther}, 2, true},
      {"refused connection", {0, Kind::kConnect}, 1, true},
      {"TLS failure", {0, Kind::kTls}, 1, false},
      {"proxy asks for a login", {0, Kind::kProxyAuthentication}, 1, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(should_retry(policy, c.failure, c.attempt), c.retry) << c.name;
  }
  EXPECT_EQ(delay_before(policy, 2), 500ms);
  EXPECT_EQ(delay_before(policy, 3), 1000ms);
  EXPECT_EQ(delay_before(policy, 4), 2000ms);
  EXPECT_EQ(delay_before(policy, 6), 4000ms);
  EXPECT_EQ(delay_before(policy, 40), 4000ms);
}

}  // namespace
}  // namespace norta
