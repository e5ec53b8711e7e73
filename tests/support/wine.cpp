/*
 * Tells wine from real Windows by an export found in wine's ntdll.dll.
 */
#include "support/wine.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace norta::test {

bool running_under_wine() {
#ifdef _WIN32
  // This takes no reference on the module, so none is released.
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace norta::test
