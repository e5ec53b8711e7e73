// The program's DLL search: System32 only.
//
// The DLLs outside KnownDLLs are delay-loaded (cmake/windows_delay_load.cmake), so they are
// loaded at their first call, and this constructor runs before any C++ static constructor, so
// that every such load, and every LoadLibrary without search flags, looks in System32 and never
// in the program's folder or the current directory. The linker is told to keep this file
// (`-u norta_dll_search_restricted` on every program that links the platform library).
#include <windows.h>

extern "C" {
// Referenced only by the linker option that keeps this file in every program.
extern const int norta_dll_search_restricted;
const int norta_dll_search_restricted = 1;
}

namespace norta {
namespace {

__attribute__((constructor(101))) void restrict_dll_search_to_system32() {
  ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

}  // namespace
}  // namespace norta
