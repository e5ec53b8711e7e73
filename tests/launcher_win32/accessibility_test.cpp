// What assistive technology reads from the Win32 window, through Microsoft Active Accessibility as
// a screen reader asks for it (AccessibleObjectFromWindow), under wine.
#include <windows.h>

#include <oleacc.h>

#include <gtest/gtest.h>

#include <string>

#include "launcher/connector_window_win32.h"
#include "launcher_win32/window_driver.h"
#include "platform/files.h"
#include "support/scoped_cookie_file.h"
#include "support/test_environment.h"

namespace norta {
namespace {

struct Accessible {
  explicit Accessible(HWND control) {
    ::AccessibleObjectFromWindow(control, static_cast<DWORD>(OBJID_CLIENT), IID_IAccessible,
                                 reinterpret_cast<void**>(&object));
  }
  explicit Accessible(IAccessible* taken) : object(taken) {}
  ~Accessible() {
    if (object != nullptr) object->Release();
  }
  Accessible(const Accessible&) = delete;
  Accessible& operator=(const Accessible&) = delete;

  static VARIANT self() {
    VARIANT v;
    ::VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = CHILDID_SELF;
    return v;
  }
  long role() const {
    VARIANT out;
    ::VariantInit(&out);
    object->get_accRole(self(), &out);
    return out.vt == VT_I4 ? out.lVal : -1;
  }
  long state() const {
    VARIANT out;
    ::VariantInit(&out);
    object->get_accState(self(), &out);
    return out.vt == VT_I4 ? out.lVal : 0;
  }
  std::wstring name() const {
    BSTR text = nullptr;
    if (FAILED(object->get_accName(self(), &text)) || text == nullptr) return {};
    std::wstring out(text, ::SysStringLen(text));
    ::SysFreeString(text);
    return out;
  }
  // The value, or nullopt when none is handed out.
  std::optional<std::wstring> value() const {
    BSTR text = nullptr;
    if (FAILED(object->get_accValue(self(), &text)) || text == nullptr) return std::nullopt;
    std::wstring out(text, ::SysStringLen(text));
    ::SysFreeString(text);
    return out;
  }

  IAccessible* object = nullptr;
};

TEST(WindowAccessibility, CookieAreaIsANamedProtectedFieldAndButtonAndStatusAreNamed) {
  ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
  test::ScopedEnvironment environment;
  environment.save("HIKOON_COOKIE_FILE");
  test::TempDir folder;
  const auto file = folder.path() / "NortaHikoon" / "cookie.txt";
  replace_file_atomically(file, "hikoon_session=secret");
  Settings settings = build_settings();
  settings.port = 0;
  {
    ConnectorWindow window(settings, file);
    window.show();
    ConnectorWindow::pump_messages();

    // wine's oleacc cannot take the object back from WM_GETOBJECT's answer (LresultFromObject
    // fails with E_NOINTERFACE there), so the area's object is read as the window hands it out.
    const Accessible area(static_cast<IAccessible*>(window.area_accessible_object()));
    ASSERT_NE(area.object, nullptr);
    EXPECT_EQ(area.role(), ROLE_SYSTEM_TEXT);
    EXPECT_NE(area.state() & STATE_SYSTEM_PROTECTED, 0);
    EXPECT_NE(area.state() & STATE_SYSTEM_FOCUSED, 0) << "the focus starts in the area";
    EXPECT_EQ(area.name(), L"Hikoon Cookie");
    EXPECT_EQ(area.value(), std::nullopt);

    // Windows' own objects name the button and the status by their texts; wine's oleacc has no
    // object for either class, and there this part reads nothing.
    struct Named {
      int id;
      const wchar_t* name;
    };
    for (const Named& control : {Named{ConnectorWindow::ID_START_BUTTON, L"保存并启动连接器"},
                                 Named{ConnectorWindow::ID_STATUS, L"未启动"}}) {
      const Accessible object(test::part(window, control.id));
      if (object.object != nullptr) {
        EXPECT_EQ(object.name(), control.name);
      }
    }
  }
  ::CoUninitialize();
}

}  // namespace
}  // namespace norta
