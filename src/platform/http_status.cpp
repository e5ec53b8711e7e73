#include "common/ascii.h"
#include "common/percent_encoding.h"
#include "platform/http_client.h"

namespace norta {

HttpStatusError::HttpStatusError(int status, const std::string& url)
    : std::runtime_error("HTTP " + std::to_string(status) + " from " + url), status_(status) {}

void raise_for_status(const HttpResponse& response) {
  if (response.status >= 400 && response.status <= 599) {
    throw HttpStatusError(response.status, response.url);
  }
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equals_ignoring_ascii_case(key, name)) return value;
  }
  return std::nullopt;
}

std::string encode_query(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += form_encode(name);
    out += '=';
    out += form_encode(value);
  }
  return out;
}

bool is_localhost_name(std::string_view host) {
  static constexpr std::string_view LOCALHOST = "localhost";
  if (host.size() > LOCALHOST.size() && host[host.size() - LOCALHOST.size() - 1] == '.') {
    host.remove_prefix(host.size() - LOCALHOST.size());
  }
  return equals_ignoring_ascii_case(host, LOCALHOST);
}

}  // namespace norta
