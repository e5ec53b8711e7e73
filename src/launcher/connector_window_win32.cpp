#include "launcher/connector_window_win32.h"

#include <windows.h>

#include <commctrl.h>
#include <imm.h>
#include <ole2.h>
#include <richedit.h>
#include <richole.h>
#include <windowsx.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "launcher/accessible_area_win32.h"
#include "launcher/masked_text.h"
#include "launcher/save_guard_win32.h"

namespace norta {
namespace {

// Sizes in pixels at 96 DPI (100 %); the window scales them to its monitor's DPI.
constexpr int WINDOW_WIDTH = 540;  // client area, as the toolkit's window size
constexpr int WINDOW_HEIGHT = 360;
constexpr int ROW_SPACE = 14;     // above and below the heading and the button
constexpr int AREA_MARGIN = 18;   // left and right of the cookie area
constexpr int AREA_COLUMNS = 62;  // in characters of the default font
constexpr int AREA_LINES = 11;
constexpr UINT CHECK_DONE = WM_APP + 1;  // wParam: press number, lParam: std::string* status
// While the service runs, how often the window looks whether drafts are being saved.
constexpr UINT_PTR SAVE_WATCH = 1;
constexpr UINT SAVE_WATCH_MS = 500;
// The cookie area's context menu.
constexpr UINT MENU_PASTE = 1;
constexpr UINT MENU_SELECT_ALL = 2;
constexpr UINT MENU_CLEAR = 3;
constexpr UINT MENU_CLEAR_SAVED_COOKIE = 4;
constexpr wchar_t WINDOW_CLASS[] = L"NortaHikoonConnectorWindow";
// What screen readers call the cookie area.
const std::wstring AREA_ACCESSIBLE_NAME = L"Hikoon Cookie";

std::wstring wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int size =
      ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), size);
  return out;
}

std::string utf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
  return out;
}

int CALLBACK note_family(const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM found) {
  *reinterpret_cast<bool*>(found) = true;
  return 0;
}

// "Microsoft YaHei" where installed, else a CJK family that is, so the Chinese texts render.
std::wstring ui_font_family() {
  static const wchar_t* const FAMILIES[] = {L"Microsoft YaHei",    L"Noto Sans CJK SC",
                                            L"Source Han Sans SC", L"WenQuanYi Micro Hei",
                                            L"PingFang SC",        L"SimSun"};
  HDC screen = ::GetDC(nullptr);
  std::wstring chosen = FAMILIES[0];
  for (const wchar_t* family : FAMILIES) {
    LOGFONTW wanted{};
    wanted.lfCharSet = DEFAULT_CHARSET;
    std::wstring_view(family).copy(wanted.lfFaceName, LF_FACESIZE - 1);
    bool found = false;
    ::EnumFontFamiliesExW(screen, &wanted, note_family, reinterpret_cast<LPARAM>(&found), 0);
    if (found) {
      chosen = family;
      break;
    }
  }
  ::ReleaseDC(nullptr, screen);
  return chosen;
}

int scale(int pixels, UINT dpi) { return ::MulDiv(pixels, static_cast<int>(dpi), 96); }

HFONT make_font(const std::wstring& family, int points, bool bold, UINT dpi) {
  const int height = -::MulDiv(points, static_cast<int>(dpi), 72);
  return ::CreateFontW(height, 0, 0, 0, bold ? FW_BOLD : FW_NORMAL, FALSE, FALSE, FALSE,
                       DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY,
                       DEFAULT_PITCH | FF_DONTCARE, family.c_str());
}

// The system's message font at `dpi`: what a toolkit uses by default.
HFONT default_font(UINT dpi) {
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof metrics;
  if (::SystemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0, dpi)) {
    return ::CreateFontIndirectW(&metrics.lfMessageFont);
  }
  return static_cast<HFONT>(::GetStockObject(DEFAULT_GUI_FONT));
}

SIZE text_size(HWND control, HFONT font, const std::wstring& text) {
  HDC dc = ::GetDC(control);
  const HGDIOBJ old = ::SelectObject(dc, font);
  SIZE size{};
  ::GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
  ::SelectObject(dc, old);
  ::ReleaseDC(control, dc);
  return size;
}

std::wstring window_text(HWND control) {
  std::wstring text(static_cast<std::size_t>(::GetWindowTextLengthW(control)) + 1, L'\0');
  text.resize(static_cast<std::size_t>(
      ::GetWindowTextW(control, text.data(), static_cast<int>(text.size()))));
  return text;
}

bool is_our_window(HWND window) {
  wchar_t name[64] = {};
  return window != nullptr && ::GetClassNameW(window, name, 64) > 0 &&
         std::wstring_view(name) == WINDOW_CLASS;
}

bool key_down(int key) { return (::GetKeyState(key) & 0x8000) != 0; }

}  // namespace

// Outside the anonymous namespace: the window's state, which the batched build may compile as if
// included, holds one.
// What the RichEdit asks its host about data and objects: the area takes no data object in (a
// paste or drop the view did not make itself, objects) and starts no drag, so masks never come
// back in as text and the real text is never dragged anywhere. Owned by the window's state; the
// control does not own it (no reference counting).
// The COM interface has no virtual destructor by design; the object is never deleted through it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class AreaOleCallback final : public IRichEditOleCallback {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** out) override {
    static constexpr GUID CALLBACK_ID = {
        0x00020D03, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};  // IID_IRichEditOleCallback
    if (out == nullptr) return E_POINTER;
    if (::IsEqualGUID(id, IID_IUnknown) || ::IsEqualGUID(id, CALLBACK_ID)) {
      *out = this;
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE GetNewStorage(LPSTORAGE*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetInPlaceContext(LPOLEINPLACEFRAME*, LPOLEINPLACEUIWINDOW*,
                                              LPOLEINPLACEFRAMEINFO) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE ShowContainerUI(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE QueryInsertObject(LPCLSID, LPSTORAGE, LONG) override { return S_FALSE; }
  HRESULT STDMETHODCALLTYPE DeleteObject(LPOLEOBJECT) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE QueryAcceptData(LPDATAOBJECT, CLIPFORMAT*, DWORD, BOOL,
                                            HGLOBAL) override {
    return E_FAIL;
  }
  HRESULT STDMETHODCALLTYPE ContextSensitiveHelp(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetClipboardData(CHARRANGE*, DWORD, LPDATAOBJECT*) override {
    return E_NOTIMPL;  // the document's own text: masks
  }
  HRESULT STDMETHODCALLTYPE GetDragDropEffect(BOOL, DWORD, LPDWORD effect) override {
    if (effect != nullptr) *effect = DROPEFFECT_NONE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetContextMenu(WORD, LPOLEOBJECT, CHARRANGE*, HMENU*) override {
    return E_NOTIMPL;
  }
};
#pragma GCC diagnostic pop

struct ConnectorWindow::State {
  State(Settings settings, CookieFileLocation location)
      : launcher(std::move(settings), std::move(location)) {}

  Launcher launcher;
  HWND window = nullptr;
  HWND heading = nullptr;
  HWND area = nullptr;
  HWND button = nullptr;
  HWND status = nullptr;
  std::wstring family;
  HFONT heading_font = nullptr;
  HFONT button_font = nullptr;
  HFONT status_font = nullptr;
  HFONT area_font = nullptr;
  UINT dpi = 96;         // of the monitor the window is on
  MaskedText masked;     // the real text behind the area's masks
  bool masking = false;  // our own edit of the document is under way
  AreaOleCallback ole_callback;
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
    for (HFONT font : {heading_font, button_font, status_font, area_font}) {
      if (font != nullptr) ::DeleteObject(font);
    }
  }

  int px(int pixels_at_96) const { return scale(pixels_at_96, dpi); }

  // The texts' fonts at the window's DPI, handed to the controls once they exist; the old ones
  // are deleted only once no control uses them.
  void make_fonts() {
    const HFONT old[] = {heading_font, button_font, status_font, area_font};
    heading_font = make_font(family, 13, true, dpi);
    button_font = make_font(family, 11, true, dpi);
    status_font = make_font(family, 10, false, dpi);
    area_font = default_font(dpi);
    const std::pair<HWND, HFONT> parts[] = {
        {heading, heading_font}, {area, area_font}, {button, button_font}, {status, status_font}};
    for (const auto& [control, font] : parts) {
      if (control != nullptr) {
        ::SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
      }
    }
    for (HFONT font : old) {
      if (font != nullptr) ::DeleteObject(font);
    }
  }

  // The window moved to a monitor of another DPI (or the user changed the scale): Windows
  // suggests the new frame; the fonts and the layout follow.
  void on_dpi_changed(UINT new_dpi, const RECT& suggested) {
    dpi = new_dpi;
    make_fonts();
    ::SetWindowPos(window, nullptr, suggested.left, suggested.top, suggested.right - suggested.left,
                   suggested.bottom - suggested.top, SWP_NOZORDER | SWP_NOACTIVATE);
    layout();
  }

  // The document's text, paragraph breaks as '\n' (what MaskedText calls shown).
  std::u16string document_text() const {
    GETTEXTLENGTHEX length{GTL_DEFAULT | GTL_PRECISE | GTL_NUMCHARS, 1200};
    const LRESULT count =
        ::SendMessageW(area, EM_GETTEXTLENGTHEX, reinterpret_cast<WPARAM>(&length), 0);
    std::wstring text(static_cast<std::size_t>(std::max<LRESULT>(count, 0)) + 1, L'\0');
    GETTEXTEX get{};
    get.cb = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    get.flags = GT_DEFAULT;
    get.codepage = 1200;
    const LRESULT copied = ::SendMessageW(area, EM_GETTEXTEX, reinterpret_cast<WPARAM>(&get),
                                          reinterpret_cast<LPARAM>(text.data()));
    text.resize(static_cast<std::size_t>(std::max<LRESULT>(copied, 0)));
    std::u16string out(text.begin(), text.end());
    std::replace(out.begin(), out.end(), u'\r', u'\n');
    return out;
  }

  // Puts `mask` into the document over as many units at `pos`, leaving the caret where it was.
  void put_mask(std::size_t pos, std::size_t removed, const std::u16string& mask) {
    CHARRANGE caret{};
    ::SendMessageW(area, EM_EXGETSEL, 0, reinterpret_cast<LPARAM>(&caret));
    masking = true;
    ::SendMessageW(area, EM_SETSEL, pos, pos + removed);
    std::wstring text(mask.begin(), mask.end());
    std::replace(text.begin(), text.end(), L'\n', L'\r');  // RichEdit's paragraph break
    ::SendMessageW(area, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
    masking = false;
    if (removed == mask.size()) {
      ::SendMessageW(area, EM_EXSETSEL, 0, reinterpret_cast<LPARAM>(&caret));
    }
  }

  // The control edited its document itself (typing, deleting, a drop, an input method): the new
  // characters go into the real text and are masked in the document.
  void on_area_change() {
    if (masking) return;
    const std::u16string now = document_text();
    if (now == masked.shown()) return;
    CHARRANGE caret{};
    ::SendMessageW(area, EM_EXGETSEL, 0, reinterpret_cast<LPARAM>(&caret));
    // Masks that reach the document by a way the view did not make (a paste or drop the
    // control made itself) stand for nothing real: the document goes back to what it was.
    const std::u16string& before = masked.shown();
    std::size_t head = 0;
    while (head < before.size() && head < now.size() && before[head] == now[head]) ++head;
    std::size_t tail = 0;
    while (tail < before.size() - head && tail < now.size() - head &&
           before[before.size() - 1 - tail] == now[now.size() - 1 - tail]) {
      ++tail;
    }
    if (holds_only_masks(std::u16string_view(now).substr(head, now.size() - head - tail))) {
      show_all(head);
      return;
    }
    const TextChange whole{0, masked.shown().size(), now.size()};
    if (auto patch = masked.apply(now, whole, static_cast<std::size_t>(caret.cpMax))) {
      put_mask(patch->pos, patch->mask.size(), patch->mask);
    }
  }

  // The whole document anew from the real text, the caret at `caret`.
  void show_all(std::size_t caret) {
    std::wstring text(masked.shown().begin(), masked.shown().end());
    std::replace(text.begin(), text.end(), L'\n', L'\r');
    masking = true;
    SETTEXTEX set{ST_DEFAULT, 1200};
    ::SendMessageW(area, EM_SETTEXTEX, reinterpret_cast<WPARAM>(&set),
                   reinterpret_cast<LPARAM>(text.c_str()));
    masking = false;
    const auto at = static_cast<LPARAM>(std::min(caret, masked.shown().size()));
    ::SendMessageW(area, EM_SETSEL, at, at);
  }

  void clear() {
    masked.assign(u"");
    show_all(0);
  }

  static bool clipboard_has_text() { return ::IsClipboardFormatAvailable(CF_UNICODETEXT); }

  // The area's context menu at `where` (screen coordinates; -1, -1 from the keyboard).
  void context_menu(POINT where) {
    if (where.x == -1 && where.y == -1) {
      RECT rect{};
      ::GetWindowRect(area, &rect);
      where = {rect.left + 8, rect.top + 8};
    }
    HMENU menu = ::CreatePopupMenu();
    ::AppendMenuW(menu, MF_STRING | (clipboard_has_text() ? 0 : MF_GRAYED), MENU_PASTE, L"粘贴");
    ::AppendMenuW(menu, MF_STRING, MENU_SELECT_ALL, L"全选");
    ::AppendMenuW(menu, MF_STRING, MENU_CLEAR, L"清空");
    ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    ::AppendMenuW(menu, MF_STRING, MENU_CLEAR_SAVED_COOKIE, wide(CLEAR_SAVED_COOKIE).c_str());
    ::SetFocus(area);
    const auto chosen = static_cast<UINT>(::TrackPopupMenu(
        menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, where.x, where.y, 0, area, nullptr));
    ::DestroyMenu(menu);
    switch (chosen) {
      case MENU_PASTE:
        paste();
        break;
      case MENU_SELECT_ALL:
        ::SendMessageW(area, EM_SETSEL, 0, -1);
        break;
      case MENU_CLEAR:
        clear();
        break;
      case MENU_CLEAR_SAVED_COOKIE:
        clear_saved_cookie();
        break;
      default:
        break;
    }
  }

  // Deletes the saved cookie file after asking, and empties the area.
  void clear_saved_cookie() {
    const int answer =
        ::MessageBoxW(window, wide(CONFIRM_CLEAR_COOKIE).c_str(), window_text(window).c_str(),
                      MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2);
    if (answer != IDYES) return;
    const std::string outcome = launcher.clear_saved_cookie();
    if (outcome == STATUS_COOKIE_CLEARED) clear();
    set_status(outcome);
  }

  // A paste goes into the real text as it is; the document gets its masks.
  void paste() {
    if (!::OpenClipboard(area)) return;
    std::u16string clip;
    if (HANDLE data = ::GetClipboardData(CF_UNICODETEXT)) {
      if (const auto* text = static_cast<const char16_t*>(::GlobalLock(data))) {
        clip = text;
        ::GlobalUnlock(data);
      }
    }
    ::CloseClipboard();
    if (clip.empty() || holds_only_masks(clip)) return;  // masks copied out never come back in
    CHARRANGE selection{};
    ::SendMessageW(area, EM_EXGETSEL, 0, reinterpret_cast<LPARAM>(&selection));
    const auto pos = static_cast<std::size_t>(selection.cpMin);
    const auto removed = static_cast<std::size_t>(selection.cpMax - selection.cpMin);
    const std::u16string mask = masked.replace(pos, removed, clip);
    put_mask(pos, removed, mask);
  }

  // Keys and messages of the cookie area that the RichEdit would handle its own way.
  static LRESULT CALLBACK area_procedure(HWND control, UINT message, WPARAM w, LPARAM l, UINT_PTR,
                                         DWORD_PTR self) {
    State& state = *reinterpret_cast<State*>(self);
    switch (message) {
      case WM_PASTE:
      case EM_PASTESPECIAL:
        state.paste();
        return 0;
      case WM_KEYDOWN:
      case WM_SYSKEYDOWN: {
        const bool control_key = key_down(VK_CONTROL);
        const bool shift = key_down(VK_SHIFT);
        const bool alt = key_down(VK_MENU);
        // The RichEdit pastes these itself, past WM_PASTE; Ctrl+Shift+V is its paste too.
        if (!alt && ((control_key && w == 'V') || (shift && !control_key && w == VK_INSERT))) {
          state.paste();
          return 0;
        }
        if (shift && !control_key && !alt && w == VK_F10) {
          state.context_menu({-1, -1});
          return 0;
        }
        break;
      }
      case WM_CHAR:
        if (w == 0x16) return 0;  // the Ctrl+V character, already handled as a key
        break;
      case WM_CONTEXTMENU:
        state.context_menu({GET_X_LPARAM(l), GET_Y_LPARAM(l)});
        return 0;
      case WM_GETOBJECT:
        if (auto answer = answer_get_object(control, w, l, AREA_ACCESSIBLE_NAME)) return *answer;
        break;
      case WM_GETDLGCODE: {
        // Tab and Shift+Tab move the focus, Enter stays a line break in the area.
        LRESULT code = ::DefSubclassProc(control, message, w, l);
        const auto* key = reinterpret_cast<const MSG*>(l);
        // Tabbing back in keeps the caret, as the Linux view does, rather than selecting the
        // whole cookie for the next keystroke to replace.
        code &= ~static_cast<LRESULT>(DLGC_WANTTAB | DLGC_HASSETSEL);
        if (key != nullptr && (key->message == WM_KEYDOWN || key->message == WM_CHAR)) {
          if (key->wParam == VK_TAB) {
            code &= ~static_cast<LRESULT>(DLGC_WANTALLKEYS | DLGC_WANTMESSAGE);
          } else if (key->wParam == VK_RETURN) {
            code |= DLGC_WANTMESSAGE;
          }
        }
        return code;
      }
      case WM_IME_STARTCOMPOSITION:
      case WM_IME_COMPOSITION:
        // No composition is ever shown in the area (it has no input context); a committed
        // result still comes as WM_IME_CHAR, then WM_CHAR, and is masked like typing.
        return ::DefWindowProcW(control, message, w, l);
      default:
        break;
    }
    return ::DefSubclassProc(control, message, w, l);
  }

  // Asks before the window goes over drafts being saved; false when the user keeps it.
  bool may_close() {
    if (session_ending) {
      launcher.end_drafts();
      return true;
    }
    if (!launcher.saving_drafts()) return true;
    const int answer =
        ::MessageBoxW(window, wide(CONFIRM_CLOSE_WHILE_SAVING).c_str(), window_text(window).c_str(),
                      MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2);
    if (answer != IDYES) return false;
    launcher.end_drafts();
    return true;
  }

  void set_status(std::string_view text) {
    ::SetWindowTextW(status, wide(text).c_str());
    layout();
  }

  // The heights of the rows at the window's width, from the fonts as they are now.
  struct Rows {
    SIZE heading{};
    int line = 0;        // one line of the area
    int area_frame = 0;  // the area's border and inner margins, top and bottom together
    int area_width = 0;
    SIZE button{};
    RECT status{};  // the status text wrapped within the window
    // Everything but the area's lines, the space below the status line included.
    int fixed_height(int row_space) const {
      return 4 * row_space + heading.cy + area_frame + button.cy + (status.bottom - status.top) +
             row_space;
    }
  };

  Rows measure(int width) const {
    Rows rows;
    const int margin = px(AREA_MARGIN);
    rows.heading = text_size(heading, heading_font, window_text(heading));

    HDC dc = ::GetDC(area);
    const HGDIOBJ old = ::SelectObject(dc, area_font);
    TEXTMETRICW metrics{};
    ::GetTextMetricsW(dc, &metrics);
    SIZE zero{};
    ::GetTextExtentPoint32W(dc, L"0", 1, &zero);
    ::SelectObject(dc, old);
    ::ReleaseDC(area, dc);
    rows.line = metrics.tmHeight + metrics.tmExternalLeading;
    rows.area_frame = 2 * ::GetSystemMetricsForDpi(SM_CYEDGE, dpi) + px(8);
    const int frame = 2 * ::GetSystemMetricsForDpi(SM_CXEDGE, dpi) + px(8);
    const int preferred_width =
        AREA_COLUMNS * zero.cx + frame + ::GetSystemMetricsForDpi(SM_CXVSCROLL, dpi);
    rows.area_width = std::min(preferred_width, std::max(0, width - 2 * margin));

    const SIZE button_text = text_size(button, button_font, window_text(button));
    rows.button = {button_text.cx + px(32), button_text.cy + px(12)};

    // A long failure text wraps within the window instead of being cut off.
    const std::wstring status_text = window_text(status);
    rows.status = {0, 0, std::max(0, width - 2 * margin), 0};
    HDC status_dc = ::GetDC(status);
    const HGDIOBJ status_old = ::SelectObject(status_dc, status_font);
    ::DrawTextW(status_dc, status_text.c_str(), static_cast<int>(status_text.size()), &rows.status,
                DT_CALCRECT | DT_WORDBREAK | DT_CENTER);
    ::SelectObject(status_dc, status_old);
    ::ReleaseDC(status, status_dc);
    return rows;
  }

  // The window's height follows its rows at the system's text size: at least the initial
  // height, as much as the area's lines need, and never more than the monitor's work area
  // (where the area then shows fewer lines, the button and the status line staying inside).
  void fit_window() {
    RECT client{};
    ::GetClientRect(window, &client);
    const Rows rows = measure(client.right - client.left);
    const int wanted =
        std::max(px(WINDOW_HEIGHT), rows.fixed_height(px(ROW_SPACE)) + AREA_LINES * rows.line);
    RECT frame{0, 0, client.right - client.left, wanted};
    const auto style = static_cast<DWORD>(::GetWindowLongW(window, GWL_STYLE));
    ::AdjustWindowRectExForDpi(&frame, style, FALSE, 0, dpi);
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    ::GetMonitorInfoW(::MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &monitor);
    const int height =
        std::min<int>(frame.bottom - frame.top, monitor.rcWork.bottom - monitor.rcWork.top);
    RECT now{};
    ::GetWindowRect(window, &now);
    ::SetWindowPos(window, nullptr, 0, 0, now.right - now.left, height,
                   SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    layout();
  }

  // The user changed the text size or another system font: the texts' fonts anew, the window
  // and its rows to fit them.
  void on_setting_change() {
    make_fonts();
    fit_window();
  }

  // Every row centred horizontally at its own size, top to bottom; the area shows as many of its
  // lines as the window's height leaves room for (at least three).
  void layout() {
    RECT client{};
    ::GetClientRect(window, &client);
    const int width = client.right - client.left;
    const int row_space = px(ROW_SPACE);
    const Rows rows = measure(width);
    int y = row_space;

    ::MoveWindow(heading, (width - rows.heading.cx) / 2, y, rows.heading.cx, rows.heading.cy, TRUE);
    y += rows.heading.cy + row_space;

    const int room = client.bottom - client.top - rows.fixed_height(row_space);
    const int lines = std::clamp(rows.line > 0 ? room / rows.line : AREA_LINES, 3, AREA_LINES);
    const int area_height = lines * rows.line + rows.area_frame;
    ::MoveWindow(area, (width - rows.area_width) / 2, y, rows.area_width, area_height, TRUE);
    y += area_height + row_space;

    ::MoveWindow(button, (width - rows.button.cx) / 2, y, rows.button.cx, rows.button.cy, TRUE);
    y += rows.button.cy + row_space;

    const int status_width = rows.status.right - rows.status.left;
    ::MoveWindow(status, (width - status_width) / 2, y, status_width,
                 rows.status.bottom - rows.status.top, TRUE);
  }

  void on_start() {
    const std::u16string real = masked.real();
    StartResult result = launcher.start(utf8(std::wstring(real.begin(), real.end())));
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
          state->on_area_change();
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
        if (state != nullptr) state->layout();
        return 0;
      case WM_SETTINGCHANGE:
        // The text size, the message font and the like (SPI_SETNONCLIENTMETRICS among them).
        if (state != nullptr) state->on_setting_change();
        break;
      case WM_DPICHANGED:
        if (state != nullptr) state->on_dpi_changed(LOWORD(w), *reinterpret_cast<const RECT*>(l));
        return 0;
      case WM_ACTIVATE:
        // As a dialog does: the focus leaves with the window and comes back to where it was.
        if (state != nullptr) {
          if (LOWORD(w) == WA_INACTIVE) {
            const HWND focused = ::GetFocus();
            if (focused != nullptr && ::IsChild(window, focused)) state->focus = focused;
          } else {
            ::SetFocus(state->focus != nullptr ? state->focus : state->area);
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
  s.dpi = ::GetDpiForWindow(s.window);
  RECT frame{0, 0, s.px(WINDOW_WIDTH), s.px(WINDOW_HEIGHT)};
  ::AdjustWindowRectExForDpi(&frame, style, FALSE, 0, s.dpi);
  ::SetWindowPos(s.window, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);

  s.family = ui_font_family();
  s.make_fonts();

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
                    s.heading_font);
  s.area =
      child(MSFTEDIT_CLASS, L"",
            WS_BORDER | WS_VSCROLL | WS_TABSTOP | ES_MULTILINE | ES_WANTRETURN | ES_AUTOVSCROLL,
            ID_COOKIE_AREA, s.area_font);
  // Plain text only (set while the document is empty): no formats or objects come in.
  ::SendMessageW(s.area, EM_SETTEXTMODE, TM_PLAINTEXT | TM_SINGLELEVELUNDO | TM_MULTICODEPAGE, 0);
  // Undo would keep the characters as typed; change notices drive the masking.
  ::SendMessageW(s.area, EM_SETUNDOLIMIT, 0, 0);
  ::SendMessageW(s.area, EM_SETOLECALLBACK, 0, reinterpret_cast<LPARAM>(&s.ole_callback));
  // No drop target: nothing is dropped into the area, whatever the control registered.
  ::RevokeDragDrop(s.area);
  // No input-method composition or prediction over the cookie: the area has no input context.
  ::ImmAssociateContextEx(s.area, nullptr, 0);
  ::SendMessageW(s.area, EM_SETEVENTMASK, 0, ENM_CHANGE);
  ::SetWindowSubclass(s.area, &State::area_procedure, 1, reinterpret_cast<DWORD_PTR>(state_.get()));
  ::SendMessageW(s.area, EM_EXLIMITTEXT, 0, 16 << 20);
  const std::optional<std::string> saved = s.launcher.initial_text();
  if (const auto& text = saved) {
    const std::wstring initial = wide(*text);
    s.masked.assign(std::u16string(initial.begin(), initial.end()));
    s.put_mask(0, 0, s.masked.shown());
  }
  s.button = child(L"BUTTON", L"保存并启动连接器", BS_PUSHBUTTON | WS_TABSTOP, ID_START_BUTTON,
                   s.button_font);
  s.status = child(L"STATIC", wide(s.launcher.initial_status()).c_str(), SS_CENTER, ID_STATUS,
                   s.status_font);
  ::SetWindowLongPtrW(s.window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(state_.get()));
  s.fit_window();
  if (starts_without_press(arguments, saved)) s.on_start();
}

ConnectorWindow::~ConnectorWindow() = default;

void ConnectorWindow::show() {
  ::ShowWindow(state_->window, SW_SHOW);
  ::UpdateWindow(state_->window);
  ::SetFocus(state_->area);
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

std::u16string ConnectorWindow::cookie_text() const { return state_->masked.real(); }

bool ConnectorWindow::checking_port() const { return state_->checks_running > 0; }

void* ConnectorWindow::area_accessible_object() const {
  return protected_field_object(state_->area, AREA_ACCESSIBLE_NAME);
}

bool ConnectorWindow::keeping_system_awake() const { return state_->guard->keeping_awake(); }

bool ConnectorWindow::holding_session() const { return state_->guard->blocking(); }

std::wstring ConnectorWindow::font_family() const { return state_->family; }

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
