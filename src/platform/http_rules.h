// The HTTP client rules both transports share (libcurl on Linux, WinHTTP on Windows): header
// checks, the bounded redirect loop and which headers stop at the first origin. Internal to
// src/platform.
//
//   return follow_redirects(request, options.max_redirects,
//                           [&](const HttpRequest& hop) { return perform_once(hop); });
#pragma once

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
