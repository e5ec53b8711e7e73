// When and how soon a failed object storage request is tried again.
//
// The policy is pure: the request loop asks `should_retry` after each failed attempt and sleeps
// `delay_before` through an injected sleeper, so tests run without waiting.
//
//   for (int attempt = 1;; ++attempt) {
//     ... on failure: if (!should_retry(policy, failure, attempt)) throw;
//     sleep(delay_before(policy, attempt + 1));
//   }
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "platform/http_client.h"

namespace norta {

struct RetryPolicy {
  int max_attempts = 4;  // the first try and up to three retries
  // A time-out has already spent a whole wait (an idle time-out, or a transfer cut off below its
  // minimum rate or at its deadline): it is tried once more at most, so a peer that stalls keeps
  // a request for no more than two such waits.
  int max_timeout_attempts = 2;
  std::chrono::milliseconds first_delay{500};
  std::chrono::milliseconds max_delay{4000};
};

// What one failed attempt came to: an HTTP status (0 when no answer arrived) or a transport
// failure of some kind.
struct AttemptFailure {
  int http_status = 0;
  std::optional<TransportError::Kind> transport;
};

// True when `failure`, the outcome of attempt number `attempt` (1 for the first try), is
// transient (an HTTP 5xx, a time-out, a refused or reset connection, in any phase of the request
// and the TLS handshake included) and attempts are left (max_timeout_attempts for time-outs).
// Client errors (4xx: signature, credentials, missing upload) and TLS failures (a refused
// handshake, a certificate that fails verification) are final.
bool should_retry(const RetryPolicy& policy, const AttemptFailure& failure, int attempt);

// The pause before attempt number `attempt` (2 for the first retry): first_delay doubled for
// each earlier retry, at most max_delay.
std::chrono::milliseconds delay_before(const RetryPolicy& policy, int attempt);

using Sleeper = std::function<void(std::chrono::milliseconds)>;

}  // namespace norta
