#include "launcher/cookie_area_win32.h"

#include <commctrl.h>
#include <imm.h>
#include <ole2.h>
#include <richedit.h>
#include <richole.h>
#include <windowsx.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <utility>

#include "launcher/accessible_area_win32.h"
#include "launcher/launcher_logic.h"
#include "platform/win/utf16.h"

namespace norta {
namespace {

// The area's context menu.
constexpr UINT MENU_PASTE = 1;
constexpr UINT MENU_SELECT_ALL = 2;
constexpr UINT MENU_CLEAR = 3;
constexpr UINT MENU_CLEAR_SAVED_COOKIE = 4;

bool key_down(int key) { return (::GetKeyState(key) & 0x8000) != 0; }

bool clipboard_has_text() { return ::IsClipboardFormatAvailable(CF_UNICODETEXT); }

}  // namespace

// What the RichEdit asks its host about data and objects: the area takes no data object in (a
// paste or drop the view did not make itself, objects) and starts no drag, so masks never come
// back in as text and the real text is never dragged anywhere. Owned by the area; the control
// does not own it (no reference counting).
// The COM interface has no virtual destructor by design; the object is never deleted through it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class CookieArea::OleCallback final : public IRichEditOleCallback {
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

CookieArea::CookieArea(HWND parent, int id, HFONT font, std::function<void()> clear_saved_cookie)
    : ole_callback_(std::make_unique<OleCallback>()),
      clear_saved_cookie_(std::move(clear_saved_cookie)) {
  control_ =
      ::CreateWindowExW(0, MSFTEDIT_CLASS, L"",
                        WS_CHILD | WS_VISIBLE | WS_BORDER | WS_VSCROLL | WS_TABSTOP | ES_MULTILINE |
                            ES_WANTRETURN | ES_AUTOVSCROLL,
                        0, 0, 10, 10, parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                        ::GetModuleHandleW(nullptr), nullptr);
  if (control_ == nullptr) throw std::runtime_error("cannot create the window's controls");
  ::SendMessageW(control_, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  // Plain text only (set while the document is empty): no formats or objects come in.
  ::SendMessageW(control_, EM_SETTEXTMODE, TM_PLAINTEXT | TM_SINGLELEVELUNDO | TM_MULTICODEPAGE, 0);
  // Undo would keep the characters as typed; change notices drive the masking.
  ::SendMessageW(control_, EM_SETUNDOLIMIT, 0, 0);
  ::SendMessageW(control_, EM_SETOLECALLBACK, 0, reinterpret_cast<LPARAM>(ole_callback_.get()));
  // No drop target: nothing is dropped into the area, whatever the control registered.
  ::RevokeDragDrop(control_);
  // No input-method composition or prediction over the cookie: the area has no input context.
  ::ImmAssociateContextEx(control_, nullptr, 0);
  ::SendMessageW(control_, EM_SETEVENTMASK, 0, ENM_CHANGE);
  ::SetWindowSubclass(control_, &CookieArea::procedure, 1, reinterpret_cast<DWORD_PTR>(this));
  ::SendMessageW(control_, EM_EXLIMITTEXT, 0, 16 << 20);
}

CookieArea::~CookieArea() {
  if (::IsWindow(control_)) ::RemoveWindowSubclass(control_, &CookieArea::procedure, 1);
}

void CookieArea::assign(std::u16string_view text) {
  masked_.assign(std::u16string(text));
  put_mask(0, 0, masked_.shown());
}

// The document's text, paragraph breaks as '\n' (what MaskedText calls shown).
std::u16string CookieArea::document_text() const {
  GETTEXTLENGTHEX length{GTL_DEFAULT | GTL_PRECISE | GTL_NUMCHARS, 1200};
  const LRESULT count =
      ::SendMessageW(control_, EM_GETTEXTLENGTHEX, reinterpret_cast<WPARAM>(&length), 0);
  std::wstring text(static_cast<std::size_t>(std::max<LRESULT>(count, 0)) + 1, L'\0');
  GETTEXTEX get{};
  get.cb = static_cast<DWORD>(text.size() * sizeof(wchar_t));
  get.flags = GT_DEFAULT;
  get.codepage = 1200;
  const LRESULT copied = ::SendMessageW(control_, EM_GETTEXTEX, reinterpret_cast<WPARAM>(&get),
                                        reinterpret_cast<LPARAM>(text.data()));
  text.resize(static_cast<std::size_t>(std::max<LRESULT>(copied, 0)));
  std::u16string out(text.begin(), text.end());
  std::replace(out.begin(), out.end(), u'\r', u'\n');
  return out;
}

// Puts `mask` into the document over as many units at `pos`, leaving the caret where it was.
void CookieArea::put_mask(std::size_t pos, std::size_t removed, const std::u16string& mask) {
  CHARRANGE caret{};
  ::SendMessageW(control_, EM_EXGETSEL, 0, reinterpret_cast<LPARAM>(&caret));
  masking_ = true;
  ::SendMessageW(control_, EM_SETSEL, pos, pos + removed);
  std::wstring text(mask.begin(), mask.end());
  std::replace(text.begin(), text.end(), L'\n', L'\r');  // RichEdit's paragraph break
  ::SendMessageW(control_, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
  masking_ = false;
  if (removed == mask.size()) {
    ::SendMessageW(control_, EM_EXSETSEL, 0, reinterpret_cast<LPARAM>(&caret));
  }
}

void CookieArea::on_change() {
  if (masking_) return;
  const std::u16string now = document_text();
  if (now == masked_.shown()) return;
  CHARRANGE caret{};
  ::SendMessageW(control_, EM_EXGETSEL, 0, reinterpret_cast<LPARAM>(&caret));
  // Masks that reach the document by a way the view did not make (a paste or drop the
  // control made itself) stand for nothing real: the document goes back to what it was.
  const std::u16string& before = masked_.shown();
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
  const TextChange whole{0, masked_.shown().size(), now.size()};
  if (auto patch = masked_.apply(now, whole, static_cast<std::size_t>(caret.cpMax))) {
    put_mask(patch->pos, patch->mask.size(), patch->mask);
  }
}

// The whole document anew from the real text, the caret at `caret`.
void CookieArea::show_all(std::size_t caret) {
  std::wstring text(masked_.shown().begin(), masked_.shown().end());
  std::replace(text.begin(), text.end(), L'\n', L'\r');
  masking_ = true;
  SETTEXTEX set{ST_DEFAULT, 1200};
  ::SendMessageW(control_, EM_SETTEXTEX, reinterpret_cast<WPARAM>(&set),
                 reinterpret_cast<LPARAM>(text.c_str()));
  masking_ = false;
  const auto at = static_cast<LPARAM>(std::min(caret, masked_.shown().size()));
  ::SendMessageW(control_, EM_SETSEL, at, at);
}

void CookieArea::clear() {
  masked_.assign(u"");
  show_all(0);
}

// The context menu at `where` (screen coordinates; -1, -1 from the keyboard).
void CookieArea::context_menu(POINT where) {
  if (where.x == -1 && where.y == -1) {
    RECT rect{};
    ::GetWindowRect(control_, &rect);
    where = {rect.left + 8, rect.top + 8};
  }
  HMENU menu = ::CreatePopupMenu();
  ::AppendMenuW(menu, MF_STRING | (clipboard_has_text() ? 0 : MF_GRAYED), MENU_PASTE, L"粘贴");
  ::AppendMenuW(menu, MF_STRING, MENU_SELECT_ALL, L"全选");
  ::AppendMenuW(menu, MF_STRING, MENU_CLEAR, L"清空");
  ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  ::AppendMenuW(menu, MF_STRING, MENU_CLEAR_SAVED_COOKIE, win::to_wide(CLEAR_SAVED_COOKIE).c_str());
  ::SetFocus(control_);
  const auto chosen =
      static_cast<UINT>(::TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON,
                                         where.x, where.y, 0, control_, nullptr));
  ::DestroyMenu(menu);
  switch (chosen) {
    case MENU_PASTE:
      paste();
      break;
    case MENU_SELECT_ALL:
      ::SendMessageW(control_, EM_SETSEL, 0, -1);
      break;
    case MENU_CLEAR:
      clear();
      break;
    case MENU_CLEAR_SAVED_COOKIE:
      clear_saved_cookie_();
      break;
    default:
      break;
  }
}

// A paste goes into the real text as it is; the document gets its masks.
void CookieArea::paste() {
  if (!::OpenClipboard(control_)) return;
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
  ::SendMessageW(control_, EM_EXGETSEL, 0, reinterpret_cast<LPARAM>(&selection));
  const auto pos = static_cast<std::size_t>(selection.cpMin);
  const auto removed = static_cast<std::size_t>(selection.cpMax - selection.cpMin);
  const std::u16string mask = masked_.replace(pos, removed, clip);
  put_mask(pos, removed, mask);
}

// Keys and messages that the RichEdit would handle its own way.
LRESULT CALLBACK CookieArea::procedure(HWND control, UINT message, WPARAM w, LPARAM l, UINT_PTR,
                                       DWORD_PTR self) {
  CookieArea& area = *reinterpret_cast<CookieArea*>(self);
  switch (message) {
    case WM_PASTE:
    case EM_PASTESPECIAL:
      area.paste();
      return 0;
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN: {
      const bool control_key = key_down(VK_CONTROL);
      const bool shift = key_down(VK_SHIFT);
      const bool alt = key_down(VK_MENU);
      // The RichEdit pastes these itself, past WM_PASTE; Ctrl+Shift+V is its paste too.
      if (!alt && ((control_key && w == 'V') || (shift && !control_key && w == VK_INSERT))) {
        area.paste();
        return 0;
      }
      if (shift && !control_key && !alt && w == VK_F10) {
        area.context_menu({-1, -1});
        return 0;
      }
      break;
    }
    case WM_CHAR:
      if (w == 0x16) return 0;  // the Ctrl+V character, already handled as a key
      break;
    case WM_CONTEXTMENU:
      area.context_menu({GET_X_LPARAM(l), GET_Y_LPARAM(l)});
      return 0;
    case WM_GETOBJECT:
      if (auto answer = answer_get_object(control, w, l, ACCESSIBLE_NAME)) return *answer;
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

}  // namespace norta
