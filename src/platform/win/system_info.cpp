#include <windows.h>

#include "platform/system_info.h"

namespace norta {

bool running_under_wine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool listener_reuses_address() { return false; }

}  // namespace norta
