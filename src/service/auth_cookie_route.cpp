// POST "/auth/cookie": the login-sync extension replaces the stored cookie. Every failure is a
// 400 with the sync prefix; the cookie itself never appears in an answer.
#include <algorithm>
#include <stdexcept>
#include <string>

#include "common/errors.h"
#include "common/text.h"
#include "hikoon/cookie_store.h"
#include "service/cookie_push.h"
#include "service/routes.h"

namespace norta {
namespace {

constexpr std::uint64_t MAX_COOKIE_BODY_BYTES = 32768;

// A missing header counts as "0" and is refused like any length below 1; 32768 still passes, 32769
// does not. The range check comes before the conversion, so the cast never sees a negative number.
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

// One read may bring only part of the body, so reading goes on until `length` bytes are in or a
// read returns 0. With 100 declared and 60 received, the result is 60 bytes long, without zero
// padding.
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

}  // namespace

// The origin is checked before any of the body is read, and the length before its buffer is
// allocated. The cookie file is written last, so a throw in an earlier step leaves it untouched.
Response auth_cookie_route(const Request& request, RouteContext& context) {
  const Settings& settings = context.settings;
  try {
    const auto origin = request.header("Origin");
    if (!origin || std::find(settings.extension_origins.begin(), settings.extension_origins.end(),
                             *origin) == settings.extension_origins.end()) {
      throw std::runtime_error("只接受 Norta 登录同步扩展的本机请求");
    }
    const std::string cookie = cookie_from_push_body(read_body(request, declared_length(request)));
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
