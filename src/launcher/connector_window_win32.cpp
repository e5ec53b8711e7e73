#include "launcher/connector_window_win32.h"

#include <windows.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "launcher/accessible_area_win32.h"
#include "launcher/cookie_area_win32.h"
#include "launcher/save_guard_win32.h"
#include "launcher/window_layout_win32.h"
#include "platform/win/utf16.h"

namespace norta {
namespace {

constexpr UINT CHECK_DONE = WM_APP + 1;  // wParam: press number, lParam: std::string* status
// While the service runs, how often the window looks whether drafts are being saved.
constexpr UINT_PTR SAVE_WATCH = 1;
constexpr UINT SAVE_WATCH_MS = 500;
constexpr wchar_t WINDOW_CLASS[] = L"NortaHikoonConnectorWindow";

bool is_our_window(HWND window) {
  wchar_t name[64] = {};
  return window != nullptr && ::GetClassNameW(window, name, 64) > 0 &&
         std::wstring_view(name) == WINDOW_CLASS;
}

}  // namespace

// The window's state: its controls, fonts and layout, the cookie area, and the launcher behind
// them; the window procedure. Lives on the window's thread.
struct ConnectorWindow::State {
  State(Settings settings, CookieFileLocation location)
      : launcher(std::move(settings), std::move(location)), layout(ui_font_family()) {}

  Launcher launcher;
  WindowLayout layout;  // the fonts: deleted after the window
  HWND window = nullptr;
  HWND heading = nullptr;
  std::unique_ptr<CookieArea> area;
  HWND button = nullptr;
  HWND status = nullptr;
  HWND focus = nullptr;  // the control that had the focus when the window was last deactivated
  unsigned presses = 0;
  std::atomic<int> checks_running{0};
  std::unique_ptr<SaveGuard> guard;
  // Windows asked to end the session (a logoff, a shutdown, or the Restart Manager closing the
  // program for an upgrade) and has not called it off: a close then asks nothing.
  bool session_ending = false;

  ~State() {
    guard.reset();
    if (window != nullptr) {
      ::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
      ::DestroyWindow(window);
    }
  }

  // Deletes the saved cookie file after asking, and empties the area.
  void clear_saved_cookie() {
    const int answer =
        ::MessageBoxW(window, win::to_wide(CONFIRM_CLEAR_COOKIE).c_str(),
                      window_text(window).c_str(), MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2);
    if (answer != IDYES) return;
    const std::string outcome = launcher.clear_saved_cookie();
    if (outcome == STATUS_COOKIE_CLEARED) area->clear();
    set_status(outcome);
  }

  // Asks before the window goes over drafts being saved; false when the user keeps it.
  bool may_close() {
    if (session_ending) {
      launcher.end_drafts();
      return true;
    }
    if (!launcher.saving_drafts()) return true;
    const int answer =
        ::MessageBoxW(window, win::to_wide(CONFIRM_CLOSE_WHILE_SAVING).c_str(),
                      window_text(window).c_str(), MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2);
    if (answer != IDYES) return false;
    launcher.end_drafts();
    return true;
  }

  void set_status(std::string_view text) {
    ::SetWindowTextW(status, win::to_wide(text).c_str());
    layout.layout();
  }

  void on_start() {
    const std::u16string real = area->real();
    StartResult result = launcher.start(win::to_utf8(std::wstring(real.begin(), real.end())));
    const unsigned press = ++presses;
    set_status(result.status);
    if (launcher.started()) ::SetTimer(window, SAVE_WATCH, SAVE_WATCH_MS, nullptr);
    if (!result.port_check) return;
    ++checks_running;
    // The answer comes back as a message; if the window is gone by then, it goes nowhere.
    std::thread([check = std::move(result.port_check), target = window, press] {
      auto* answer = new std::string(check());
      if (!::PostMessageW(target, CHECK_DONE, press, reinterpret_cast<LPARAM>(answer))) {
        delete answer;
      }
    }).detach();
  }

  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
    auto* state = reinterpret_cast<State*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    switch (message) {
      case WM_COMMAND:
        if (state != nullptr && LOWORD(w) == ID_START_BUTTON && HIWORD(w) == BN_CLICKED) {
          state->on_start();
          return 0;
        }
        if (state != nullptr && LOWORD(w) == ID_COOKIE_AREA && HIWORD(w) == EN_CHANGE) {
          state->area->on_change();
          return 0;
        }
        break;
      case CHECK_DONE: {
        std::unique_ptr<std::string> answer(reinterpret_cast<std::string*>(l));
        if (state != nullptr) {
          if (w == state->presses) state->set_status(*answer);
          --state->checks_running;
        }
        return 0;
      }
      case WM_TIMER:
        if (state != nullptr && w == SAVE_WATCH) {
          state->guard->update(state->launcher.saving_drafts());
          if (auto refused = state->launcher.new_refusal_status()) state->set_status(*refused);
          return 0;
        }
        break;
      case WM_QUERYENDSESSION:
        if (state != nullptr) {
          state->session_ending = true;
          return state->guard->may_end_session(state->launcher.saving_drafts(), l) ? TRUE : FALSE;
        }
        break;
      case WM_ENDSESSION:
        if (state != nullptr) {
          state->session_ending = w != FALSE;
          if (w == FALSE) return 0;  // called off: the program goes on as before
          // The session ends (or the Restart Manager closes the program): the drafts being saved
          // are abandoned with their request folders, as after a confirmed close.
          state->launcher.end_drafts();
          state->guard->update(false);
          ::DestroyWindow(window);
          return 0;
        }
        break;
      case WM_SIZE:
        if (state != nullptr) state->layout.layout();
        return 0;
      case WM_SETTINGCHANGE:
        // The text size, the message font and the like (SPI_SETNONCLIENTMETRICS among them).
        if (state != nullptr) state->layout.on_setting_change();
        break;
      case WM_DPICHANGED:
        if (state != nullptr) {
          state->layout.on_dpi_changed(LOWORD(w), *reinterpret_cast<const RECT*>(l));
        }
        return 0;
      case WM_ACTIVATE:
        // As a dialog does: the focus leaves with the window and comes back to where it was.
        if (state != nullptr) {
          if (LOWORD(w) == WA_INACTIVE) {
            const HWND focused = ::GetFocus();
            if (focused != nullptr && ::IsChild(window, focused)) state->focus = focused;
          } else {
            ::SetFocus(state->focus != nullptr ? state->focus : state->area->handle());
          }
          return 0;
        }
        break;
      case WM_CLOSE:
        if (state != nullptr && !state->may_close()) return 0;
        ::DestroyWindow(window);
        return 0;
      case WM_DESTROY:
        ::PostQuitMessage(0);
        return 0;
      case WM_NCDESTROY:
        if (state != nullptr) state->window = nullptr;
        break;
      default:
        break;
    }
    return ::DefWindowProcW(window, message, w, l);
  }
};

ConnectorWindow::ConnectorWindow(Settings settings, CookieFileLocation location,
                                 const std::vector<std::string>& arguments)
    : state_(std::make_unique<State>(std::move(settings), std::move(location))) {
  const HINSTANCE instance = ::GetModuleHandleW(nullptr);
  if (::LoadLibraryExW(L"Msftedit.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32) == nullptr) {
    throw std::runtime_error("the RichEdit control is not available");
  }
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = &State::procedure;
  window_class.hInstance = instance;
  window_class.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  // The program's icon (resource 1; absent in test programs, which get Windows' default).
  window_class.hIcon = ::LoadIconW(instance, MAKEINTRESOURCEW(1));
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  window_class.lpszClassName = WINDOW_CLASS;
  ::RegisterClassExW(&window_class);  // fails harmlessly when already registered

  const DWORD style = WS_OVERLAPPEDWINDOW;
  State& s = *state_;
  s.window = ::CreateWindowExW(0, WINDOW_CLASS, L"Norta Hikoon 连接器", style, CW_USEDEFAULT,
                               CW_USEDEFAULT, WINDOW_WIDTH, WINDOW_HEIGHT, nullptr, nullptr,
                               instance, nullptr);
  if (s.window == nullptr) throw std::runtime_error("cannot create the window");
  s.guard = std::make_unique<SaveGuard>(s.window);
  // The client area at the DPI of the monitor Windows placed the window on.
  s.layout.set_dpi(::GetDpiForWindow(s.window));
  RECT frame{0, 0, s.layout.px(WINDOW_WIDTH), s.layout.px(WINDOW_HEIGHT)};
  ::AdjustWindowRectExForDpi(&frame, style, FALSE, 0, s.layout.dpi());
  ::SetWindowPos(s.window, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);

  s.layout.make_fonts();

  const auto child = [&](const wchar_t* type, const wchar_t* text, DWORD child_style, int id,
                         HFONT font) {
    HWND control = ::CreateWindowExW(
        0, type, text, WS_CHILD | WS_VISIBLE | child_style, 0, 0, 10, 10, s.window,
        reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance, nullptr);
    if (control == nullptr) throw std::runtime_error("cannot create the window's controls");
    ::SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    return control;
  };
  // In the order of construction: heading, cookie area (filled from the file), button, status.
  s.heading = child(L"STATIC", L"Hikoon Cookie（仅保存于当前 Windows 用户）", SS_CENTER, ID_HEADING,
                    s.layout.heading_font());
  s.area = std::make_unique<CookieArea>(s.window, ID_COOKIE_AREA, s.layout.area_font(),
                                        [&s] { s.clear_saved_cookie(); });
  const std::optional<std::string> saved = s.launcher.initial_text();
  if (const auto& text = saved) {
    const std::wstring initial = win::to_wide(*text);
    s.area->assign(std::u16string(initial.begin(), initial.end()));
  }
  s.button = child(L"BUTTON", L"保存并启动连接器", BS_PUSHBUTTON | WS_TABSTOP, ID_START_BUTTON,
                   s.layout.button_font());
  s.status = child(L"STATIC", win::to_wide(s.launcher.initial_status()).c_str(), SS_CENTER,
                   ID_STATUS, s.layout.status_font());
  s.layout.attach({s.window, s.heading, s.area->handle(), s.button, s.status});
  ::SetWindowLongPtrW(s.window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(state_.get()));
  s.layout.fit_window();
  if (starts_without_press(arguments, saved)) s.on_start();
}

ConnectorWindow::~ConnectorWindow() = default;

void ConnectorWindow::show() {
  ::ShowWindow(state_->window, SW_SHOW);
  ::UpdateWindow(state_->window);
  ::SetFocus(state_->area->handle());
}

bool ConnectorWindow::bring_running_window_forward() {
  const HWND running = ::FindWindowW(WINDOW_CLASS, nullptr);
  if (running == nullptr) return false;
  if (::IsIconic(running)) ::ShowWindow(running, SW_RESTORE);
  // A program the user has just started may bring a window to the front.
  ::SetForegroundWindow(running);
  return true;
}

void* ConnectorWindow::handle() const { return state_->window; }

const Launcher& ConnectorWindow::launcher() const { return state_->launcher; }

std::u16string ConnectorWindow::cookie_text() const { return state_->area->real(); }

bool ConnectorWindow::checking_port() const { return state_->checks_running > 0; }

void* ConnectorWindow::area_accessible_object() const {
  return protected_field_object(state_->area->handle(), CookieArea::ACCESSIBLE_NAME);
}

bool ConnectorWindow::keeping_system_awake() const { return state_->guard->keeping_awake(); }

bool ConnectorWindow::holding_session() const { return state_->guard->blocking(); }

std::wstring ConnectorWindow::font_family() const { return state_->layout.family(); }

namespace {

// Keyboard navigation as in a dialog for the window's controls.
void dispatch(MSG& message) {
  const HWND root = message.hwnd != nullptr ? ::GetAncestor(message.hwnd, GA_ROOT) : nullptr;
  if (is_our_window(root) && ::IsDialogMessageW(root, &message)) return;
  ::TranslateMessage(&message);
  ::DispatchMessageW(&message);
}

}  // namespace

int ConnectorWindow::run_message_loop() {
  MSG message{};
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) dispatch(message);
  return static_cast<int>(message.wParam);
}

void ConnectorWindow::pump_messages() {
  MSG message{};
  while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) dispatch(message);
}

}  // namespace norta
