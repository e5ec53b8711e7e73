// The system's own description of an error, for texts the user reads.
//
//   "Cookie 清除失败：" + system_error_text(error)
#pragma once

#include <string>
#include <system_error>

namespace norta {

// The system's description of `code` in UTF-8, without the line end. On Windows a system-category
// code is worded by FormatMessageW in the user's language, never through the ANSI code page.
std::string system_error_text(const std::error_code& code);

}  // namespace norta
