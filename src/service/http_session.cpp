#include "service/http_session.h"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

namespace norta {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// 505 when the request line ends in a version "HTTP/x.y" whose major number is 2 or more.
bool names_newer_version(std::string_view buffered) {
  const std::size_t line_end = buffered.find("\r\n");
  if (line_end == std::string_view::npos) return false;
  const std::string_view line = buffered.substr(0, line_end);
  const std::size_t space = line.rfind(' ');
  if (space == std::string_view::npos) return false;
  std::string_view version = line.substr(space + 1);
  if (!version.starts_with("HTTP/")) return false;
  version.remove_prefix(5);
  const std::size_t dot = version.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == version.size()) return false;
  const std::string_view major = version.substr(0, dot);
  const std::string_view minor = version.substr(dot + 1);
  if (!std::all_of(major.begin(), major.end(), is_digit) ||
      !std::all_of(minor.begin(), minor.end(), is_digit)) {
    return false;
  }
  const std::size_t significant = major.find_first_not_of('0');
  if (significant == std::string_view::npos) return false;
  return major.size() - significant > 1 || major[significant] >= '2';
}

}  // namespace

int layer_status_for_parse_error(const boost::system::error_code& error, std::string_view buffered,
                                 bool request_line_complete) {
  namespace http = boost::beast::http;
  if (error == http::error::header_limit) return request_line_complete ? 431 : 414;
  if (error == http::error::bad_version && names_newer_version(buffered)) return 505;
  return 400;
}

std::optional<int> layer_status_for_header(
    const boost::beast::http::request_parser<boost::beast::http::empty_body>& parser,
    const SessionOptions& options) {
  namespace http = boost::beast::http;
  const auto& message = parser.get();
  const auto field_count = static_cast<std::size_t>(std::distance(message.begin(), message.end()));
  if (field_count > options.max_header_fields) return 431;
  const http::verb method = message.method();
  if (method != http::verb::get && method != http::verb::post && method != http::verb::options) {
    return 501;
  }
  if (message.find(http::field::transfer_encoding) != message.end()) {
    return parser.chunked() ? 411 : 501;
  }
  return std::nullopt;
}

}  // namespace norta
