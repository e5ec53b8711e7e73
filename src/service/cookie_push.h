// The body of a login-sync push (POST "/auth/cookie"): strict UTF-8, a JSON object, and its
// "cookie" member as the cookie to store. Pure: no request, no file.
//
//   std::string cookie = cookie_from_push_body(R"({"cookie": " a=b "})");  // "a=b"
#pragma once

#include <string>
#include <string_view>

namespace norta {

// The "cookie" member of `body`, trimmed: a text as it is, null, false, 0, "", [] and {} (or no
// member) as "", another value as render_value writes it. Throws std::runtime_error with the
// decoder's or parser's description (never an excerpt of the body) when `body` is not UTF-8, not
// JSON or not an object, and with "Cookie 格式无效" when the cookie lacks "=" or holds CR or LF.
std::string cookie_from_push_body(std::string_view body);

}  // namespace norta
