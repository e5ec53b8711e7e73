#include <windows.h>
#include <winsock2.h>

#include <memory>

#include "platform/system_info.h"
#include "platform/win/win_support.h"

namespace norta {

std::uint64_t physical_memory_bytes() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!::GlobalMemoryStatusEx(&status)) return 0;
  return status.ullTotalPhys;
}

bool running_under_wine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::string_view other_account_name() { return "另一位 Windows 用户"; }

bool listener_reuses_address() { return false; }

ListenFailure listen_failure_kind(const std::error_code& code) {
  if (code.category() == std::system_category()) {
    switch (code.value()) {
      case WSAEADDRINUSE:
      case ERROR_ADDRESS_ALREADY_ASSOCIATED:
        return ListenFailure::port_in_use;
      case WSAEACCES:
      case ERROR_ACCESS_DENIED:
        return ListenFailure::port_reserved;
      default:
        return ListenFailure::other;
    }
  }
  if (code == std::errc::address_in_use) return ListenFailure::port_in_use;
  if (code == std::errc::permission_denied) return ListenFailure::port_reserved;
  return ListenFailure::other;
}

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
