// The Windows program's entry: the launcher window's message loop is the main loop.
#include <windows.h>

#include <cstdlib>

#include "common/settings.h"
#include "launcher/connector_window_win32.h"
#include "launcher/launcher_logic.h"
#include "platform/http_client.h"

int main() {
  // Libraries loaded from here on (the RichEdit, and whatever Windows' own DLLs load on demand)
  // come from System32 only, never from the folder the program was started from (a Downloads
  // folder can hold a planted DLL of the same name).
  ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  norta::http_global_init();
  // A machine without "APPDATA" and home directory still gets its window, which says why
  // nothing can be saved.
  norta::ConnectorWindow window(norta::build_settings(), norta::launcher_cookie_location());
  window.show();
  const int code = norta::ConnectorWindow::run_message_loop();
  // Closing the window ends the process at once; the service's detached threads end with it (see
  // the Qt entry, main.cpp).
  std::_Exit(code);
}
