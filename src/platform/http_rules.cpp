#include "platform/http_rules.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "common/ascii.h"

namespace norta::http_rules {
namespace {

// tchar of RFC 9110.
bool is_token_char(char c) {
  return is_ascii_alnum(c) || (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool is_followed_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The scheme of an address ("http" of "http://x"), or "" when it has none.
std::string_view scheme_of(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  const std::string_view scheme = url.substr(0, colon);
  const bool valid = std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return is_ascii_alnum(c) || c == '+' || c == '-' || c == '.';
  });
  return valid ? scheme : std::string_view();
}

// The path of a target without its query.
std::string_view path_of(std::string_view target) {
  return target.substr(0, std::min(target.find('?'), target.size()));
}

// Removes "." and ".." segments (RFC 3986, 5.2.4).
std::string remove_dot_segments(std::string_view path) {
  std::vector<std::string_view> kept;
  std::size_t at = 1;  // after the leading "/"
  bool trailing_slash = false;
  while (at <= path.size()) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string_view segment = path.substr(at, end - at);
    trailing_slash = segment == "." || segment == "..";
    if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (segment != ".") {
      kept.push_back(segment);
    }
    at = end + 1;
  }
  std::string out;
  for (const auto& segment : kept) {
    out += '/';
    out += segment;
  }
  if (out.empty() || trailing_slash) out += '/';
  return out;
}

}  // namespace

void check_header(const std::string& name, const std::string& value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), is_token_char)) {
    throw std::invalid_argument("header name is not a valid HTTP token");
  }
  if (value.find_first_of(std::string_view("\r\n", 2)) != std::string::npos) {
    throw std::invalid_argument("header " + name + " holds a line break");
  }
  if (value.find('\0') != std::string::npos) {
    throw std::invalid_argument("header " + name + " holds a NUL character");
  }
}

bool is_blank(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) { return c == ' ' || c == '\t'; });
}

bool is_origin_bound(std::string_view name) {
  return equals_ignoring_ascii_case(name, "Cookie") ||
         equals_ignoring_ascii_case(name, "X-CSRF-TOKEN") ||
         equals_ignoring_ascii_case(name, "Authorization");
}

std::optional<UrlParts> split_url(std::string_view url) {
  const std::size_t separator = url.find("://");
  if (separator == std::string_view::npos) return std::nullopt;
  UrlParts parts;
  parts.scheme = ascii_lower(url.substr(0, separator));
  if (parts.scheme != "http" && parts.scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(separator + 3);
  const std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view target = rest.substr(authority_end);
  target = target.substr(0, std::min(target.find('#'), target.size()));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  parts.host = ascii_lower(host);
  if (port.empty()) {
    parts.port = parts.scheme == "https" ? 443 : 80;
  } else {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (error != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      return std::nullopt;
    }
    parts.port = static_cast<std::uint16_t>(value);
  }
  const bool needs_slash = target.empty() || target.front() == '?';
  parts.target.reserve(target.size() + 1);
  if (needs_slash) parts.target.push_back('/');
  parts.target.append(target.data(), target.size());
  return parts;
}

std::string origin_of(std::string_view url) {
  const auto parts = split_url(url);
  if (!parts) return {};
  return parts->scheme + "://" + parts->host + ":" + std::to_string(parts->port);
}

std::string resolve_location(std::string_view base, std::string_view location) {
  location = location.substr(0, std::min(location.find('#'), location.size()));
  if (!scheme_of(location).empty()) return std::string(location);
  const auto parts = split_url(base);
  if (!parts) return std::string(location);
  const std::string scheme_and_colon = parts->scheme + ":";
  if (location.starts_with("//")) return scheme_and_colon + std::string(location);
  const std::string_view after_scheme = base.substr(base.find("://") + 3);
  const std::string authority(after_scheme.substr(0, after_scheme.find_first_of("/?#")));
  const std::string prefix = scheme_and_colon + "//" + authority;
  if (location.empty()) return prefix + parts->target;
  if (location.front() == '?')
    return prefix + std::string(path_of(parts->target)) + std::string(location);
  std::string path;
  std::string_view query;
  const std::size_t question = location.find('?');
  const std::string_view location_path = location.substr(0, std::min(question, location.size()));
  if (question != std::string_view::npos) query = location.substr(question);
  if (location.front() == '/') {
    path = remove_dot_segments(location_path);
  } else {
    const std::string_view base_path = path_of(parts->target);
    path = remove_dot_segments(std::string(base_path.substr(0, base_path.rfind('/') + 1)) +
                               std::string(location_path));
  }
  return prefix + path + std::string(query);
}

TransferWatch::TransferWatch(const HttpRequest& hop, std::optional<Clock::time_point> deadline,
                             Clock::time_point start)
    : deadline_(deadline), total_timeout_(hop.total_timeout), rate_(hop.minimum_rate) {
  if (rate_.bytes_per_second > 0 && rate_.window.count() > 0) samples_.emplace_back(start, 0);
}

TransferWatch::Verdict TransferWatch::check(std::uint64_t bytes_moved, Clock::time_point now) {
  if (past_deadline(now)) return kPastDeadline;
  if (samples_.empty()) return kGoing;
  if (now - samples_.back().first >= rate_.window / 16) samples_.emplace_back(now, bytes_moved);
  const Clock::time_point window_start = now - rate_.window;
  while (samples_.size() >= 2 && samples_[1].first <= window_start) samples_.pop_front();
  if (samples_.front().first > window_start) return kGoing;  // younger than one window
  const std::uint64_t needed =
      rate_.bytes_per_second * static_cast<std::uint64_t>(rate_.window.count()) / 1000;
  return bytes_moved - samples_.front().second < needed ? kTooSlow : kGoing;
}

std::chrono::milliseconds TransferWatch::capped(std::chrono::milliseconds wait,
                                                Clock::time_point now) const {
  if (!deadline_) return wait;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - now);
  return std::max(std::min(wait, left), std::chrono::milliseconds(1));
}

void TransferWatch::raise(Verdict verdict, std::string_view host) const {
  throw TransportError(TransportError::Kind::kTimeout,
                       verdict == kTooSlow ? low_rate_failure_message(host, rate_)
                                           : deadline_failure_message(host, total_timeout_));
}

std::optional<TransferWatch::Clock::time_point> deadline_of(
    const HttpRequest& request, TransferWatch::Clock::time_point start) {
  if (request.total_timeout.count() <= 0) return std::nullopt;
  return start + request.total_timeout;
}

HttpResponse follow_redirects(const HttpRequest& request, long max_redirects,
                              const PerformOnce& once) {
  for (const auto& [name, value] : request.headers) check_header(name, value);
  HttpRequest hop = request;
  const std::string first_origin = origin_of(request.url);
  bool left_origin = false;
  for (long redirects = 0;; ++redirects) {
    auto [response, next_url] = once(hop);
    if (response.status == 407) {
      // Only a proxy asks for proxy authentication; no retry or redirect can answer it.
      const auto parts = split_url(hop.url);
      throw TransportError(TransportError::Kind::kProxyAuthentication,
                           proxy_authentication_message(parts ? parts->host : hop.url));
    }
    if (next_url.empty() || !is_followed_redirect(response.status)) return response;
    if (redirects >= max_redirects) {
      throw TransportError(TransportError::Kind::kOther,
                           "Maximum (" + std::to_string(max_redirects) + ") redirects followed");
    }
    // Browsers and libcurl turn POST into a GET without a body on 301 and 302, and every method
    // but HEAD on 303; 307 and 308 repeat the request as it was.
    const bool to_get =
        (response.status == 303 && hop.method != "HEAD") ||
        ((response.status == 301 || response.status == 302) && hop.method == "POST");
    if (to_get) {
      hop.method = "GET";
      hop.body.clear();
      hop.file_body.reset();
    }
    if (!left_origin && origin_of(next_url) != first_origin) {
      left_origin = true;
      std::erase_if(hop.headers, [](const auto& header) { return is_origin_bound(header.first); });
    }
    hop.url = std::move(next_url);
  }
}

}  // namespace norta::http_rules
