#include "launcher/accessible_area_win32.h"

#include <oleacc.h>

#include <atomic>
#include <utility>

namespace norta {
namespace {

// UiaRootObjectId from uiautomationcoreapi.h: the WM_GETOBJECT that asks for a UI Automation
// provider.
constexpr LONG UIA_ROOT_OBJECT_ID = -25;

bool is_self(const VARIANT& child) { return child.vt == VT_I4 && child.lVal == CHILDID_SELF; }

// Windows' accessible object of the control, with the role, state, name and value of a protected
// field. Every other call goes to Windows' object, where there is one.
// The COM interface has no virtual destructor by design; the object deletes itself on Release.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class ProtectedField final : public IAccessible {
 public:
  // `inner` may be null where Windows has no object for the control (wine has none for the
  // RichEdit): the field then answers alone.
  ProtectedField(HWND control, IAccessible* inner, std::wstring name)
      : control_(control), inner_(inner), name_(std::move(name)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (::IsEqualGUID(id, IID_IUnknown) || ::IsEqualGUID(id, IID_IDispatch) ||
        ::IsEqualGUID(id, IID_IAccessible)) {
      *out = static_cast<IAccessible*>(this);
      AddRef();
      return S_OK;
    }
    // IEnumVARIANT, IOleWindow and the rest come from Windows' object.
    if (inner_ != nullptr) return inner_->QueryInterface(id, out);
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) {
      if (inner_ != nullptr) inner_->Release();
      delete this;
    }
    return left;
  }

  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
    return inner_ != nullptr ? inner_->GetTypeInfoCount(count) : E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID locale, ITypeInfo** info) override {
    return inner_ != nullptr ? inner_->GetTypeInfo(index, locale, info) : E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID id, LPOLESTR* names, UINT count, LCID locale,
                                          DISPID* ids) override {
    return inner_ != nullptr ? inner_->GetIDsOfNames(id, names, count, locale, ids) : E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID member, REFIID id, LCID locale, WORD flags,
                                   DISPPARAMS* parameters, VARIANT* result, EXCEPINFO* exception,
                                   UINT* argument) override {
    return inner_ != nullptr
               ? inner_->Invoke(member, id, locale, flags, parameters, result, exception, argument)
               : E_NOTIMPL;
  }

  HRESULT STDMETHODCALLTYPE get_accParent(IDispatch** parent) override {
    if (inner_ != nullptr) return inner_->get_accParent(parent);
    return ::AccessibleObjectFromWindow(control_, static_cast<DWORD>(OBJID_WINDOW), IID_IDispatch,
                                        reinterpret_cast<void**>(parent));
  }
  HRESULT STDMETHODCALLTYPE get_accChildCount(long* count) override {
    if (inner_ != nullptr) return inner_->get_accChildCount(count);
    if (count == nullptr) return E_POINTER;
    *count = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_accChild(VARIANT child, IDispatch** out) override {
    return inner_ != nullptr ? inner_->get_accChild(child, out) : E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_accName(VARIANT child, BSTR* name) override {
    if (!is_self(child)) return inner_ != nullptr ? inner_->get_accName(child, name) : E_NOTIMPL;
    if (name == nullptr) return E_POINTER;
    *name = ::SysAllocString(name_.c_str());
    return *name != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT STDMETHODCALLTYPE get_accValue(VARIANT child, BSTR* value) override {
    if (!is_self(child)) return inner_ != nullptr ? inner_->get_accValue(child, value) : E_NOTIMPL;
    if (value == nullptr) return E_POINTER;
    *value = nullptr;
    return E_ACCESSDENIED;  // a protected field's text is not handed out
  }
  HRESULT STDMETHODCALLTYPE get_accDescription(VARIANT child, BSTR* description) override {
    return inner_ != nullptr ? inner_->get_accDescription(child, description) : E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_accRole(VARIANT child, VARIANT* role) override {
    if (!is_self(child)) return inner_ != nullptr ? inner_->get_accRole(child, role) : E_NOTIMPL;
    if (role == nullptr) return E_POINTER;
    role->vt = VT_I4;
    role->lVal = ROLE_SYSTEM_TEXT;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_accState(VARIANT child, VARIANT* state) override {
    const HRESULT result = inner_ != nullptr ? inner_->get_accState(child, state) : E_NOTIMPL;
    if (!is_self(child) || state == nullptr) return result;
    if (FAILED(result) || state->vt != VT_I4) {
      state->vt = VT_I4;
      state->lVal = 0;
      if (!::IsWindowVisible(control_)) state->lVal |= STATE_SYSTEM_INVISIBLE;
      if (::GetFocus() == control_) state->lVal |= STATE_SYSTEM_FOCUSED;
    }
    state->lVal |= STATE_SYSTEM_PROTECTED | STATE_SYSTEM_FOCUSABLE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_accHelp(VARIANT child, BSTR* help) override {
    return inner_ != nullptr ? inner_->get_accHelp(child, help) : E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_accHelpTopic(BSTR* file, VARIANT child, long* topic) override {
    return inner_ != nullptr ? inner_->get_accHelpTopic(file, child, topic) : E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_accKeyboardShortcut(VARIANT child, BSTR* shortcut) override {
    return inner_ != nullptr ? inner_->get_accKeyboardShortcut(child, shortcut) : E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_accFocus(VARIANT* child) override {
    return inner_ != nullptr ? inner_->get_accFocus(child) : E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_accSelection(VARIANT* children) override {
    return inner_ != nullptr ? inner_->get_accSelection(children) : E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_accDefaultAction(VARIANT child, BSTR* action) override {
    return inner_ != nullptr ? inner_->get_accDefaultAction(child, action) : E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE accSelect(long flags, VARIANT child) override {
    return inner_ != nullptr ? inner_->accSelect(flags, child) : E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE accLocation(long* left, long* top, long* width, long* height,
                                        VARIANT child) override {
    if (inner_ != nullptr) return inner_->accLocation(left, top, width, height, child);
    if (left == nullptr || top == nullptr || width == nullptr || height == nullptr) {
      return E_POINTER;
    }
    RECT rect{};
    ::GetWindowRect(control_, &rect);
    *left = rect.left;
    *top = rect.top;
    *width = rect.right - rect.left;
    *height = rect.bottom - rect.top;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE accNavigate(long direction, VARIANT start, VARIANT* end) override {
    return inner_ != nullptr ? inner_->accNavigate(direction, start, end) : E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE accHitTest(long left, long top, VARIANT* child) override {
    return inner_ != nullptr ? inner_->accHitTest(left, top, child) : E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE accDoDefaultAction(VARIANT child) override {
    return inner_ != nullptr ? inner_->accDoDefaultAction(child) : E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE put_accName(VARIANT, BSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_accValue(VARIANT, BSTR) override { return E_NOTIMPL; }

 private:
  ~ProtectedField() = default;

  HWND control_;
  IAccessible* inner_;
  std::wstring name_;
  std::atomic<ULONG> references_{1};
};
#pragma GCC diagnostic pop

}  // namespace

IAccessible* protected_field_object(HWND control, const std::wstring& name) {
  IAccessible* standard = nullptr;
  if (FAILED(::CreateStdAccessibleObject(control, OBJID_CLIENT, IID_IAccessible,
                                         reinterpret_cast<void**>(&standard)))) {
    standard = nullptr;
  }
  return new ProtectedField(control, standard, name);
}

std::optional<LRESULT> answer_get_object(HWND control, WPARAM w, LPARAM l,
                                         const std::wstring& name) {
  const auto object = static_cast<LONG>(l);
  // No native UI Automation provider: clients then use Windows' bridge from the object below.
  if (object == UIA_ROOT_OBJECT_ID) return LRESULT{0};
  if (object != OBJID_CLIENT) return std::nullopt;
  IAccessible* field = protected_field_object(control, name);
  const LRESULT answer = ::LresultFromObject(IID_IAccessible, w, field);
  field->Release();  // LresultFromObject holds its own reference
  return answer;
}

}  // namespace norta
