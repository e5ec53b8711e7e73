// libFuzzer target: a Hikoon answer read with hikoon_json, then written back with render_value
// and the JSON writer. The first byte picks the HTTP status, the rest is the body.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "common/json.h"
#include "common/render_value.h"
#include "common/text.h"
#include "hikoon/session.h"

namespace {

constexpr std::string_view ACTION = "GET /health → Hikoon /legal/new-issue/list";

bool is_ascii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  norta::HttpResponse response;
  response.status = 200 + data[0] * 2;
  response.body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);

  norta::Json answer;
  try {
    answer = norta::hikoon_json(response, ACTION);
  } catch (const norta::ConnectorError& error) {
    // Not JSON, or JSON nested deeper than the reader takes: each has its own message.
    const bool known_message =
        error.message() == "接口返回为空或非 JSON，请重新登录 Hikoon 后更新 Cookie" ||
        error.message() == norta::TOO_DEEP_ANSWER;
    if (error.interface_name() != ACTION || error.http_status() != response.status ||
        !known_message) {
      __builtin_trap();
    }
    return 0;
  }
  // Any other exception escapes and is reported by libFuzzer as a finding.

  if (!norta::is_valid_utf8(norta::render_value(answer))) __builtin_trap();
  const std::string plain = norta::write_json(answer);
  const std::string escaped = norta::write_json(answer, norta::JsonEscape::kAllNonAscii);
  if (!norta::is_valid_utf8(plain) || !is_ascii(escaped)) __builtin_trap();
  // What the writer wrote reads back as the same value.
  if (norta::parse_json(plain) != answer || norta::parse_json(escaped) != answer) __builtin_trap();
  return 0;
}
