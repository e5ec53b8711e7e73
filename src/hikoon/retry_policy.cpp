#include "hikoon/retry_policy.h"

#include <algorithm>

namespace norta {

bool should_retry(const RetryPolicy& policy, const AttemptFailure& failure, int attempt) {
  if (attempt >= policy.max_attempts) return false;
  if (failure.transport) {
    if (*failure.transport == TransportError::Kind::kTimeout) {
      return attempt < policy.max_timeout_attempts;
    }
    return *failure.transport != TransportError::Kind::kTls &&
           *failure.transport != TransportError::Kind::kProxyAuthentication;
  }
  return failure.http_status >= 500 && failure.http_status <= 599;
}

std::chrono::milliseconds delay_before(const RetryPolicy& policy, int attempt) {
  if (attempt <= 1) return std::chrono::milliseconds{0};
  std::chrono::milliseconds delay = policy.first_delay;
  for (int i = 2; i < attempt && delay < policy.max_delay; ++i) delay *= 2;
  return std::min(delay, policy.max_delay);
}

}  // namespace norta
