// The launcher window as a native Win32 view, the Windows build's counterpart of the Qt view
// (norta_hikoon_connector_windows.h) over the same toolkit-free Launcher and MaskedText. The
// cookie area is a multi-line RichEdit whose document only ever holds masks: typed characters are
// taken into the real text and masked as soon as the control reports the change, a paste goes in
// through MaskedText::replace, and copy, cut and drag out of it hand out masks only.
//
// Child controls carry fixed ids for tests: ID_HEADING, ID_COOKIE_AREA, ID_START_BUTTON,
// ID_STATUS. Lives on the thread that created it, which runs the message loop.
//
//   ConnectorWindow window(build_settings(), launcher_cookie_location());
//   window.show();
//   return ConnectorWindow::run_message_loop();
#pragma once

#include <memory>
#include <string>

#include "common/settings.h"
#include "launcher/launcher_logic.h"

namespace norta {

class ConnectorWindow {
 public:
  static constexpr int ID_HEADING = 101;
  static constexpr int ID_COOKIE_AREA = 102;
  static constexpr int ID_START_BUTTON = 103;
  static constexpr int ID_STATUS = 104;

  // Creates the window, hidden. Throws std::runtime_error when Windows refuses.
  ConnectorWindow(Settings settings, CookieFileLocation location);
  ~ConnectorWindow();
  ConnectorWindow(const ConnectorWindow&) = delete;
  ConnectorWindow& operator=(const ConnectorWindow&) = delete;

  void show();
  // The window's HWND, for tests and screenshots.
  void* handle() const;
  const Launcher& launcher() const;
  // True while a check of what holds the port runs after a failed start.
  bool checking_port() const;
  // The name of the font family the texts use ("Microsoft YaHei" where installed).
  std::wstring font_family() const;

  // Runs the message loop until the window is closed; returns the exit code.
  static int run_message_loop();
  // Handles the messages that are waiting, then returns (tests).
  static void pump_messages();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace norta
