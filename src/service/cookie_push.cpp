#include "service/cookie_push.h"

#include <stdexcept>

#include "common/json.h"
#include "common/render_value.h"
#include "common/text.h"

namespace norta {
namespace {

void check_utf8(std::string_view bytes) {
  std::size_t position = 0;
  while (position < bytes.size()) {
    const std::size_t start = position;
    const char32_t code_point = next_code_point(bytes, position);
    if (code_point == U'\uFFFD' && position - start == 1) {
      throw std::runtime_error("the body is not valid UTF-8: invalid byte at position " +
                               std::to_string(start));
    }
  }
}

// The parser's description without its "last read" excerpt, which would repeat body text.
Json parse_body_json(std::string_view text) {
  try {
    return parse_json(text);
  } catch (const std::exception& error) {
    std::string description = error.what();
    const std::size_t excerpt = description.find("; last read:");
    if (excerpt != std::string::npos) description.erase(excerpt);
    throw std::runtime_error(description);
  }
}

std::string cookie_from(const Json& payload) {
  const Json* member = find_member(payload, "cookie");
  if (!is_truthy(member)) return {};
  const std::string text = member->is_string() ? member->get<std::string>() : render_value(*member);
  return std::string(trim(text));
}

}  // namespace

std::string cookie_from_push_body(std::string_view body) {
  check_utf8(body);
  const Json payload = parse_body_json(body);
  if (!payload.is_object()) {
    throw std::runtime_error(std::string("the JSON value is ") + payload.type_name() +
                             ", not an object");
  }
  std::string cookie = cookie_from(payload);
  if (cookie.find('=') == std::string::npos || cookie.find_first_of("\r\n") != std::string::npos) {
    throw std::runtime_error("Cookie 格式无效");
  }
  return cookie;
}

}  // namespace norta
