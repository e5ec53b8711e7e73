// The Windows program's entry: the launcher window's message loop is the main loop.
#include <windows.h>

#include <cstdlib>
#include <exception>
#include <optional>

#include "common/settings.h"
#include "launcher/connector_window_win32.h"
#include "launcher/launcher_logic.h"
#include "platform/http_client.h"
#include "platform/process_guard.h"

int main() {
  norta::keep_out_of_crash_dumps();
  // Libraries loaded from here on (the RichEdit, and whatever Windows' own DLLs load on demand)
  // come from System32 only, never from the folder the program was started from (a Downloads
  // folder can hold a planted DLL of the same name).
  ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  norta::http_global_init();
  // One copy per user: a second start brings the first one's window forward and leaves. The
  // first removes the request folders that a crash or power loss left behind.
  std::optional<norta::InstanceLock> instance;
  try {
    instance.emplace(norta::claim_instance());
  } catch (const std::exception&) {
    // Without the lock nothing is known of other copies: the window opens and nothing is cleaned.
  }
  if (instance && !instance->first()) {
    norta::ConnectorWindow::bring_running_window_forward();
    return 0;
  }
  // A machine without "APPDATA" and home directory still gets its window, which says why
  // nothing can be saved.
  norta::ConnectorWindow window(norta::build_settings(), norta::launcher_cookie_location());
  window.show();
  const int code = norta::ConnectorWindow::run_message_loop();
  // Closing the window ends the process at once (after asking, while a draft is being saved); the
  // service's detached threads end with it (see the Qt entry, main.cpp).
  std::_Exit(code);
}
