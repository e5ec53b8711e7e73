// The Win32 window's cookie area: a multi-line plain-text RichEdit whose document only ever holds
// masks (MaskedText keeps the real text behind them). Typed characters are taken into the real
// text and masked as soon as the control reports the change (on_change); every paste (Ctrl+V,
// Shift+Insert, Ctrl+Shift+V, the context menu's 粘贴) goes in through MaskedText::replace; copy
// and cut hand out masks only, and masks never come back in as text, whichever way they arrive.
// The control's OLE callback takes no data object in and starts no drag, its drop target is
// revoked, and it has no input context (no composition; an input method's committed text still
// arrives as characters). Tab and Shift+Tab move the focus, Enter is a line break. The context
// menu is 粘贴, 全选, 清空, then CLEAR_SAVED_COOKIE, which the window handles.
//
// Screen readers see a protected field named ACCESSIBLE_NAME (accessible_area_win32.h).
// Owned by the window's state, on the window's thread; the control is destroyed with its parent,
// and the object must outlive it (the control calls back into it until then).
//
//   CookieArea area(window, ID_COOKIE_AREA, font, [&] { ask_and_clear_saved_cookie(); });
//   case EN_CHANGE: area.on_change();
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "launcher/masked_text.h"

namespace norta {

class CookieArea {
 public:
  // What screen readers call the cookie area.
  static constexpr const wchar_t* ACCESSIBLE_NAME = L"Hikoon Cookie";

  // Creates the control as child `id` of `parent`, in `font`, empty. Throws std::runtime_error
  // when Windows refuses.
  CookieArea(HWND parent, int id, HFONT font, std::function<void()> clear_saved_cookie);
  ~CookieArea();
  CookieArea(const CookieArea&) = delete;
  CookieArea& operator=(const CookieArea&) = delete;

  HWND handle() const { return control_; }
  // The real text behind the masks.
  std::u16string real() const { return masked_.real(); }
  // The real text becomes `text`; the document shows its masks.
  void assign(std::u16string_view text);
  void clear();
  // The control edited its document itself (typing, deleting, a drop, an input method): the new
  // characters go into the real text and are masked in the document.
  void on_change();

 private:
  class OleCallback;

  std::u16string document_text() const;
  void put_mask(std::size_t pos, std::size_t removed, const std::u16string& mask);
  void show_all(std::size_t caret);
  void paste();
  void context_menu(POINT where);
  static LRESULT CALLBACK procedure(HWND control, UINT message, WPARAM w, LPARAM l, UINT_PTR,
                                    DWORD_PTR self);

  HWND control_ = nullptr;
  MaskedText masked_;
  bool masking_ = false;  // our own edit of the document is under way
  std::unique_ptr<OleCallback> ole_callback_;
  std::function<void()> clear_saved_cookie_;
};

}  // namespace norta
