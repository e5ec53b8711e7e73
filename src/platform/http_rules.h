// The HTTP client rules both transports share (libcurl on Linux, WinHTTP on Windows): header
// checks, the bounded redirect loop and which headers stop at the first origin. Internal to
// src/platform.
//
//   return follow_redirects(request, options.max_redirects,
//                           [&](const HttpRequest& hop) { return perform_once(hop); });
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/http_client.h"

namespace norta::http_rules {

// Throws std::invalid_argument when the name is not an HTTP token or the value holds CR, LF or
// NUL. The message names the header, never its value.
void check_header(const std::string& name, const std::string& value);

// True when every character is a space or a tab (the empty value included).
bool is_blank(std::string_view value);

// "Cookie", "X-CSRF-TOKEN" and "Authorization", compared without regard to case.
bool is_origin_bound(std::string_view name);

// An absolute http or https address taken apart; host in lower case without brackets, port filled
// in from the scheme when absent, target the path (at least "/") with the query, no fragment.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  std::string target;
};
std::optional<UrlParts> split_url(std::string_view url);

// "scheme://host:port" in lower case, or "" when the address cannot be read.
std::string origin_of(std::string_view url);

// A Location header value resolved against the address that answered with it.
std::string resolve_location(std::string_view base, std::string_view location);

// The bounds of one hop besides each wait for data: the deadline of the whole request (every hop
// shares it) and the request's minimum rate. Each transport tells it the bytes moved so far (sent
// and received together) between its reads and writes, or from its progress callback.
//
//   const auto deadline = deadline_of(request);  // once, before the first hop
//   TransferWatch watch(hop, deadline);
//   if (const auto verdict = watch.check(bytes_moved); verdict != TransferWatch::kGoing)
//     watch.raise(verdict, host);
class TransferWatch {
 public:
  using Clock = std::chrono::steady_clock;
  enum Verdict { kGoing, kPastDeadline, kTooSlow };

  TransferWatch(const HttpRequest& hop, std::optional<Clock::time_point> deadline,
                Clock::time_point start = Clock::now());

  Verdict check(std::uint64_t bytes_moved, Clock::time_point now = Clock::now());
  bool past_deadline(Clock::time_point now = Clock::now()) const {
    return deadline_ && now >= *deadline_;
  }
  // `wait`, or the time left before the deadline when that is shorter (at least 1 ms).
  std::chrono::milliseconds capped(std::chrono::milliseconds wait,
                                   Clock::time_point now = Clock::now()) const;
  // Throws TransportError kTimeout with the user's text for `verdict` (not kGoing).
  [[noreturn]] void raise(Verdict verdict, std::string_view host) const;

 private:
  std::optional<Clock::time_point> deadline_;
  std::chrono::milliseconds total_timeout_;
  HttpRequest::MinimumRate rate_;
  // (time, bytes moved by then), at least rate_.window / 16 apart; the first one is the newest at
  // or before a window ago once the transfer is that old.
  std::deque<std::pair<Clock::time_point, std::uint64_t>> samples_;
};

// The end of `request` when it starts at `start`, or std::nullopt without a total time-out.
std::optional<TransferWatch::Clock::time_point> deadline_of(
    const HttpRequest& request,
    TransferWatch::Clock::time_point start = TransferWatch::Clock::now());

// One request on the wire: the response and, for a redirect, the absolute next address (empty
// when there is none).
using PerformOnce = std::function<std::pair<HttpResponse, std::string>(const HttpRequest&)>;

// Runs `once` and follows 301, 302, 303, 307 and 308 up to `max_redirects` times (one more fails
// with TransportError kOther): 301/302 turn a POST into a GET without body, 303 any method but
// HEAD, 307/308 repeat the request; once a hop leaves the first request's origin the
// origin-bound headers are dropped for good.
HttpResponse follow_redirects(const HttpRequest& request, long max_redirects,
                              const PerformOnce& once);

}  // namespace norta::http_rules
