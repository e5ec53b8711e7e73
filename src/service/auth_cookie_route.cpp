// POST "/auth/cookie": the login-sync extension replaces the stored cookie. Every failure is a
// 400 with the sync prefix; the cookie itself never appears in an answer.
#include <algorithm>
#include <stdexcept>
#include <string>

#include "common/errors.h"
#include "common/render_value.h"
#include "common/text.h"
#include "hikoon/cookie_store.h"
#include "service/routes.h"

namespace norta {
namespace {

constexpr std::uint64_t MAX_COOKIE_BODY_BYTES = 32768;

std::uint64_t declared_length(const Request& request) {
  const std::string_view text = request.header("Content-Length").value_or("0");
  const auto length = parse_integer_text(text);
  if (!length) {
    throw std::runtime_error("Content-Length is not an integer: '" + std::string(text) + "'");
  }
  if (length->sign() <= 0 || length->greater_than(MAX_COOKIE_BODY_BYTES)) {
    throw std::runtime_error("Cookie 数据长度无效");
  }
  return static_cast<std::uint64_t>(*length->to_int64());
}

std::string read_body(const Request& request, std::uint64_t length) {
  std::string body(length, '\0');
  std::size_t filled = 0;
  while (filled < body.size()) {
    const std::size_t count = request.body->read_some(body.data() + filled, body.size() - filled);
    if (count == 0) break;
    filled += count;
  }
  body.resize(filled);
  return body;
}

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

Response auth_cookie_route(const Request& request, RouteContext& context) {
  const Settings& settings = context.settings;
  try {
    const auto origin = request.header("Origin");
    if (!origin || std::find(settings.extension_origins.begin(), settings.extension_origins.end(),
                             *origin) == settings.extension_origins.end()) {
      throw std::runtime_error("只接受 Norta 登录同步扩展的本机请求");
    }
    const std::string body = read_body(request, declared_length(request));
    check_utf8(body);
    const Json payload = parse_body_json(body);
    if (!payload.is_object()) {
      throw std::runtime_error(std::string("the JSON value is ") + payload.type_name() +
                               ", not an object");
    }
    const std::string cookie = cookie_from(payload);
    if (cookie.find('=') == std::string::npos ||
        cookie.find_first_of("\r\n") != std::string::npos) {
      throw std::runtime_error("Cookie 格式无效");
    }
    write_cookie_file(cookie_file_path(), cookie);
  } catch (...) {
    const FailureInfo failure = describe_current_failure("", 400);
    return {400, refusal_body("无法同步 Hikoon 登录状态：" + failure.text)};
  }
  Json body = Json::object();
  body["ok"] = true;
  body["message"] = "Hikoon 登录状态已同步到本机连接器";
  return {200, std::move(body)};
}

}  // namespace norta
