// UTF-8 to UTF-16 and back, for Win32's wide-character calls: the one converter of the Windows
// build (the platform's seams, the launcher's Win32 view and the Windows tests). Windows only.
#pragma once

#include <string>
#include <string_view>

namespace norta::win {

// Invalid UTF-8 becomes U+FFFD, a lone surrogate U+FFFD.
std::wstring to_wide(std::string_view utf8);
std::string to_utf8(std::wstring_view wide);

}  // namespace norta::win
