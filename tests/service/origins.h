// The origins the service's tests allow: the web application's pages and the login-sync
// extension.
#pragma once

#include <string>
#include <vector>

namespace norta::test {

inline constexpr const char* WEB_ORIGIN = "https://norta.example";
inline constexpr const char* EXTENSION_ORIGIN = "chrome-extension://nortaext";
inline const std::vector<std::string> WEB_ORIGINS = {WEB_ORIGIN, "https://www.norta.example"};

}  // namespace norta::test
