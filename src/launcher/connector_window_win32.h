// The launcher window as a native Win32 view, the Windows build's counterpart of the Qt view
// (norta_hikoon_connector_windows.h) over the same toolkit-free Launcher and MaskedText. The
// cookie area (cookie_area_win32.h) is a plain-text RichEdit whose document only ever holds masks;
// every paste goes through MaskedText, drag and drop and input-method composition are refused,
// Tab and Shift+Tab move the focus, which starts in the area. Fonts and layout follow the
// monitor's DPI and the system's text size (window_layout_win32.h).
//
// The area's context menu (粘贴, 全选, 清空, then CLEAR_SAVED_COOKIE) can delete the saved cookie
// file after asking CONFIRM_CLEAR_COOKIE; the area is emptied with it.
//
// Closing the window while a draft is being saved asks CONFIRM_CLOSE_WHILE_SAVING first; "yes"
// removes the drafts' request folders before the window goes (and the program with it).
//
// While drafts are being saved the system does not go to sleep, and a request to end the session
// is held with SHUTDOWN_BLOCK_REASON (save_guard_win32.h). When the session ends anyway, or the
// Restart Manager closes the program for an upgrade, the window goes without asking anything and
// removes the drafts' request folders as a confirmed close does.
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
#include <vector>

#include "common/settings.h"
#include "launcher/launcher_logic.h"

namespace norta {

class ConnectorWindow {
 public:
  static constexpr int ID_HEADING = 101;
  static constexpr int ID_COOKIE_AREA = 102;
  static constexpr int ID_START_BUTTON = 103;
  static constexpr int ID_STATUS = 104;

  // Creates the window, hidden. `arguments` are the program's (its name excluded): when Windows
  // brought the program back with a saved cookie (starts_without_press), the service starts at
  // once as if the button had been pressed. Throws std::runtime_error when Windows refuses.
  ConnectorWindow(Settings settings, CookieFileLocation location,
                  const std::vector<std::string>& arguments = {});
  ~ConnectorWindow();
  ConnectorWindow(const ConnectorWindow&) = delete;
  ConnectorWindow& operator=(const ConnectorWindow&) = delete;

  void show();
  // The window's HWND, for tests and screenshots.
  void* handle() const;
  const Launcher& launcher() const;
  // The real text behind the cookie area's masks (tests).
  std::u16string cookie_text() const;
  // True while a check of what holds the port runs after a failed start.
  bool checking_port() const;
  // What the cookie area says of itself to accessibility clients: the object its WM_GETOBJECT
  // hands out (an IAccessible*, one reference for the caller).
  void* area_accessible_object() const;
  // True while drafts being saved keep the system awake (SetThreadExecutionState).
  bool keeping_system_awake() const;
  // True while the window holds the end of the session with its block reason.
  bool holding_session() const;
  // The name of the font family the texts use ("Microsoft YaHei" where installed).
  std::wstring font_family() const;

  // Brings the window of a copy of the program already running in this session to the front
  // (restored when minimised); false when there is none.
  static bool bring_running_window_forward();

  // Runs the message loop until the window is closed; returns the exit code. Keyboard navigation
  // (Tab, Shift+Tab) works as in a dialog.
  static int run_message_loop();
  // Handles the messages that are waiting, then returns (tests).
  static void pump_messages();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace norta
