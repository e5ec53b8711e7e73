#include "service/http_session.h"

#include <charconv>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include "common/text.h"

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

std::string_view view(boost::beast::string_view text) { return {text.data(), text.size()}; }

bool is_content_length(std::string_view name) {
  return boost::beast::iequals(boost::beast::string_view(name.data(), name.size()),
                               "Content-Length");
}

// The name Content-Length lines carry while the header is read again: as long as the original,
// so the header keeps its size. A header that already holds it keeps Beast's refusal.
constexpr std::string_view HIDDEN_LENGTH_NAME = "X-Norta-Hidden";
static_assert(HIDDEN_LENGTH_NAME.size() == std::string_view("Content-Length").size());

// The first Content-Length of `headers` by the integer text rule, 0 when it is negative or not
// such a text, and the largest length when it does not fit.
std::uint64_t body_length_of(const std::vector<Header>& headers) {
  for (const auto& header : headers) {
    if (!is_content_length(header.name)) continue;
    const auto length = parse_integer_text(header.value);
    if (!length || length->sign() < 0) return 0;
    std::uint64_t value = 0;
    const auto& digits = length->magnitude;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) {
      return std::numeric_limits<std::uint64_t>::max();
    }
    return value;
  }
  return 0;
}

}  // namespace

LengthlessHeader reparse_without_content_length(
    const boost::beast::http::request_parser<boost::beast::http::empty_body>& refused,
    boost::beast::flat_buffer& buffer,
    boost::beast::http::request_parser<boost::beast::http::empty_body>& fresh) {
  namespace http = boost::beast::http;
  LengthlessHeader result;
  // Beast parses a header only once its whole block is buffered and consumes the request line
  // and the fields it accepted, so the buffer now starts at the refused line.
  const std::string_view rest(static_cast<const char*>(buffer.data().data()), buffer.size());
  const std::size_t block_end = rest.find("\r\n\r\n");
  const auto& refused_message = refused.get();
  if (block_end == std::string_view::npos || refused_message.method_string().empty()) {
    result.error = http::error::bad_content_length;
    return result;
  }

  // The original names of the Content-Length fields, in the order received.
  std::vector<std::string> hidden_names;
  std::string& text = result.text;
  const unsigned version = refused_message.version();
  text.append(view(refused_message.method_string()))
      .append(" ")
      .append(view(refused_message.target()))
      .append(" HTTP/")
      .append(std::to_string(version / 10))
      .append(".")
      .append(std::to_string(version % 10))
      .append("\r\n");
  for (const auto& field : refused_message) {
    std::string_view name = view(field.name_string());
    if (is_content_length(name)) {
      hidden_names.emplace_back(name);
      name = HIDDEN_LENGTH_NAME;
    }
    text.append(name).append(": ").append(view(field.value())).append("\r\n");
  }
  const std::string_view lines = rest.substr(0, block_end + 2);
  for (std::size_t start = 0; start < lines.size();) {
    const std::size_t end = lines.find("\r\n", start) + 2;
    std::string_view line = lines.substr(start, end - start);
    start = end;
    const std::string_view name = line.substr(0, line.find(':'));
    // A line that begins with white space continues the field before it.
    if (line.front() != ' ' && line.front() != '\t' && is_content_length(name)) {
      hidden_names.emplace_back(name);
      text.append(HIDDEN_LENGTH_NAME);
      line.remove_prefix(name.size());
    }
    text.append(line);
  }
  text.append("\r\n");

  boost::system::error_code error;
  fresh.eager(false);
  fresh.put(boost::asio::buffer(text.data(), text.size()), error);
  if (!error && !fresh.is_header_done()) error = http::error::partial_message;
  if (error) {
    result.error = error;
    return result;
  }
  // Beast keeps fields of one name together in the order received, so the n-th field under the
  // stand-in name is the n-th Content-Length line.
  std::size_t restored = 0;
  for (const auto& field : fresh.get()) {
    if (boost::beast::iequals(
            field.name_string(),
            boost::beast::string_view(HIDDEN_LENGTH_NAME.data(), HIDDEN_LENGTH_NAME.size()))) {
      if (restored == hidden_names.size()) break;  // the client sent the stand-in name itself
      result.headers.push_back({hidden_names[restored++], std::string(field.value())});
    } else {
      result.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    }
  }
  if (result.headers.size() !=
          static_cast<std::size_t>(std::distance(fresh.get().begin(), fresh.get().end())) ||
      restored != hidden_names.size()) {
    result.headers.clear();
    result.error = http::error::bad_content_length;
    return result;
  }
  result.body_length = body_length_of(result.headers);
  buffer.consume(block_end + 4);
  return result;
}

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
