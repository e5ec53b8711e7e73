// How the window names another account of this machine, in the status texts of a port held by
// another user's connector.
#pragma once

#include <string_view>

namespace norta {

// "另一位 Windows 用户" on Windows, "另一位用户" elsewhere.
constexpr std::string_view other_account_name() {
#ifdef _WIN32
  return "另一位 Windows 用户";
#else
  return "另一位用户";
#endif
}

}  // namespace norta
