// How the cookie area shows itself to screen readers and other assistive technology: as a
// protected (password) text field with a name, whatever the RichEdit would say of itself.
//
// The area's window procedure answers WM_GETOBJECT with answer_get_object(). Microsoft Active
// Accessibility clients get Windows' own object for the control with the role
// ROLE_SYSTEM_TEXT, STATE_SYSTEM_PROTECTED added to its state, the given name and no value
// (the document holds only masks, and a protected field hands out no text). UI Automation
// clients are left to Windows' bridge from that object, which reads STATE_SYSTEM_PROTECTED as
// IsPassword, rather than to the RichEdit's own provider, which knows nothing of the masking.
// Lives on the window's thread.
//
//   case WM_GETOBJECT:
//     if (auto answer = answer_get_object(control, w, l, L"Hikoon Cookie")) return *answer;
#pragma once

#include <windows.h>

#include <oleacc.h>

#include <optional>
#include <string>

namespace norta {

// The answer to WM_GETOBJECT (`w`, `l`) sent to the area `control`, or nullopt when the control's
// own answer stands (other objects than its client area).
std::optional<LRESULT> answer_get_object(HWND control, WPARAM w, LPARAM l,
                                         const std::wstring& name);

// The object answer_get_object hands out for the client area of `control` (one reference, the
// caller's to release).
IAccessible* protected_field_object(HWND control, const std::wstring& name);

}  // namespace norta
