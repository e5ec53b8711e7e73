// The Windows program's entry: the launcher window's message loop is the main loop.
#include <windows.h>

#include <shellapi.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "common/settings.h"
#include "launcher/connector_window_win32.h"
#include "launcher/launcher_logic.h"
#include "platform/http_client.h"
#include "platform/process_guard.h"

namespace {

// The program's arguments as UTF-8, its own name excluded.
std::vector<std::string> arguments() {
  std::vector<std::string> out;
  int count = 0;
  wchar_t** list = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (list == nullptr) return out;
  for (int i = 1; i < count; ++i) {
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, list[i], -1, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, list[i], -1, text.data(), size, nullptr, nullptr);
    out.push_back(std::move(text));
  }
  ::LocalFree(list);
  return out;
}

}  // namespace

int main() {
  norta::keep_out_of_crash_dumps();
  // Libraries loaded from here on (the RichEdit, and whatever Windows' own DLLs load on demand)
  // come from System32 only, never from the folder the program was started from (a Downloads
  // folder can hold a planted DLL of the same name).
  ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  norta::http_global_init();
  // One copy per user, in every session: a second start brings the first one's window forward
  // and ends. The first removes what a crash or power loss left behind.
  const norta::ProgramStart start = norta::claim_program_start();
  if (norta::start_action(start.others, true) == norta::StartAction::hand_over_and_end) {
    norta::ConnectorWindow::bring_running_window_forward();
    return 0;
  }
  // After an upgrade of the program or a restart of the machine, Windows starts it again with
  // this argument (not after a crash or a hang: a program that keeps failing must not come back
  // by itself); the window then starts the service with the saved cookie.
  const std::wstring restarted(norta::RESTARTED_ARGUMENT.begin(), norta::RESTARTED_ARGUMENT.end());
  ::RegisterApplicationRestart(restarted.c_str(), RESTART_NO_CRASH | RESTART_NO_HANG);
  // A machine without "APPDATA" and home directory still gets its window, which says why
  // nothing can be saved.
  norta::ConnectorWindow window(norta::build_settings(), norta::launcher_cookie_location(),
                                arguments());
  window.show();
  const int code = norta::ConnectorWindow::run_message_loop();
  // Closing the window ends the process at once (after asking, while a draft is being saved); the
  // service's detached threads end with it (see the Qt entry, main.cpp).
  std::_Exit(code);
}
