// Drives the Win32 launcher window as the keyboard and the clipboard do (under wine in tests): key
// messages are posted to the focused control and go through the window's own message loop
// (dialog navigation, TranslateMessage), with the thread's key state saying which modifiers are
// held, so the controls take the path real keystrokes take. No WM_PASTE is ever sent by hand.
#pragma once

#include <windows.h>

#include <richedit.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "launcher/connector_window_win32.h"
#include "launcher/window_layout_win32.h"
#include "platform/win/utf16.h"
#include "support/screenshot_win32.h"

namespace norta::test {

inline HWND part(const ConnectorWindow& window, int id) {
  return ::GetDlgItem(static_cast<HWND>(window.handle()), id);
}

inline HWND area_of(const ConnectorWindow& window) {
  return part(window, ConnectorWindow::ID_COOKIE_AREA);
}

// UTF-8 to UTF-16, as the masked text holds it.
inline std::u16string u16(std::string_view utf8) {
  const std::wstring text = win::to_wide(utf8);
  return std::u16string(text.begin(), text.end());
}

// Presses `key` on the focused control with `modifiers` held, then lets the window handle it.
inline void press_key(UINT key, std::initializer_list<int> modifiers = {}) {
  BYTE state[256] = {};
  ::GetKeyboardState(state);
  for (int modifier : modifiers) state[modifier] = 0x80;
  ::SetKeyboardState(state);
  const HWND target = ::GetFocus();
  const UINT down = (state[VK_MENU] & 0x80) != 0 ? WM_SYSKEYDOWN : WM_KEYDOWN;
  const UINT up = down == WM_SYSKEYDOWN ? WM_SYSKEYUP : WM_KEYUP;
  const UINT scan = ::MapVirtualKeyW(key, MAPVK_VK_TO_VSC);
  ::PostMessageW(target, down, key, 1 | (static_cast<LPARAM>(scan) << 16));
  ConnectorWindow::pump_messages();
  ::PostMessageW(target, up, key, 1 | (static_cast<LPARAM>(scan) << 16) | (3LL << 30));
  ConnectorWindow::pump_messages();
  for (int modifier : modifiers) state[modifier] = 0;
  ::SetKeyboardState(state);
}

// Types `text` into the focused control character by character, a line break as Enter.
inline void type_text(std::string_view text) {
  for (wchar_t c : win::to_wide(text)) {
    if (c == L'\n') {
      press_key(VK_RETURN);
    } else {
      ::PostMessageW(::GetFocus(), WM_CHAR, c, 1);
      ConnectorWindow::pump_messages();
    }
  }
}

inline void set_clipboard(HWND owner, const std::wstring& text) {
  if (!::OpenClipboard(owner)) return;
  ::EmptyClipboard();
  HGLOBAL memory = ::GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(wchar_t));
  auto* target = static_cast<wchar_t*>(::GlobalLock(memory));
  text.copy(target, text.size());
  target[text.size()] = L'\0';
  ::GlobalUnlock(memory);
  ::SetClipboardData(CF_UNICODETEXT, memory);
  ::CloseClipboard();
}

inline std::wstring clipboard_text(HWND owner) {
  std::wstring text;
  if (!::OpenClipboard(owner)) return text;
  if (HANDLE data = ::GetClipboardData(CF_UNICODETEXT)) {
    if (const auto* chars = static_cast<const wchar_t*>(::GlobalLock(data))) {
      text = chars;
      ::GlobalUnlock(data);
    }
  }
  ::CloseClipboard();
  return text;
}

// A control's rectangle in its parent's client coordinates.
inline RECT rect_in_parent(HWND control) {
  RECT rect{};
  ::GetWindowRect(control, &rect);
  ::MapWindowPoints(HWND_DESKTOP, ::GetParent(control), reinterpret_cast<POINT*>(&rect), 2);
  return rect;
}

// The area's document with every line break as '\n'.
inline std::u16string document_of(const ConnectorWindow& window) {
  const std::wstring text = window_text(area_of(window));
  std::u16string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == L'\r') {
      out += u'\n';
      if (i + 1 < text.size() && text[i + 1] == L'\n') ++i;
    } else {
      out += static_cast<char16_t>(text[i]);
    }
  }
  return out;
}

}  // namespace norta::test
