#include "platform/error_text.h"

#include <windows.h>

#include <memory>
#include <string_view>

#include "platform/win/win_support.h"

namespace norta {

std::string system_error_text(const std::error_code& code) {
  // libstdc++ words system-category codes with FormatMessageA, in the ANSI code page: on Chinese
  // Windows that is GBK, which the window would show as mojibake.
  if (code.category() != std::system_category()) return code.message();
  wchar_t* text = nullptr;
  const DWORD size = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code.value()), 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  if (size == 0 || text == nullptr) return "Windows error " + std::to_string(code.value());
  const std::unique_ptr<void, win::LocalFreeDeleter> owner(text);
  std::wstring_view wide(text, size);
  while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r' || wide.back() == L' ' ||
                           wide.back() == L'.' || wide.back() == L'\u3002')) {
    wide.remove_suffix(1);
  }
  return win::to_utf8(wide);
}

}  // namespace norta
