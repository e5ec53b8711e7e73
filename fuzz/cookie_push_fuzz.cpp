// libFuzzer target: the body handling of the login-sync push (strict UTF-8, JSON, the "cookie"
// member, its format rule). The input is the request body.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "common/text.h"
#include "service/cookie_push.h"

namespace {

// True when some 12-byte run of `body` that holds "=" (cookie-like text) appears in `text`.
bool repeats_cookie_text(std::string_view text, std::string_view body) {
  constexpr std::size_t RUN = 12;
  for (std::size_t at = 0; at + RUN <= body.size(); ++at) {
    const std::string_view run = body.substr(at, RUN);
    if (run.find('=') != std::string_view::npos && text.find(run) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  try {
    const std::string cookie = norta::cookie_from_push_body(body);
    if (cookie.find('=') == std::string::npos ||
        cookie.find_first_of("\r\n") != std::string::npos || !norta::is_valid_utf8(cookie) ||
        norta::trim(cookie) != cookie) {
      __builtin_trap();
    }
  } catch (const std::exception& error) {
    // A failure text names what was wrong, never the cookie the body carried.
    if (repeats_cookie_text(error.what(), body)) __builtin_trap();
  }
  return 0;
}
