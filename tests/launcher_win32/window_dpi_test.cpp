// The native window at another DPI: what Windows' WM_DPICHANGED asks when the window moves to a
// monitor of another scale, or the user changes the scale. (The window at the display's own DPI
// from the start is checked on the installed program: scripts/windows-package-test.sh.)
#include <windows.h>

#include <richedit.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "launcher/connector_window_win32.h"
#include "launcher_win32/window_driver.h"
#include "support/scoped_cookie_file.h"
#include "support/test_environment.h"

namespace norta {
namespace {

struct Look {
  RECT frame;
  RECT heading;
  RECT area;
  RECT button;
  LONG heading_font_height;
  LONG area_text_height;  // twips, as the RichEdit keeps it
};

using test::rect_in_parent;

LONG font_height(HWND control) {
  LOGFONTW font{};
  ::GetObjectW(reinterpret_cast<HFONT>(::SendMessageW(control, WM_GETFONT, 0, 0)), sizeof font,
               &font);
  return font.lfHeight;
}

Look look_of(const ConnectorWindow& window) {
  const HWND hwnd = static_cast<HWND>(window.handle());
  Look look{};
  ::GetWindowRect(hwnd, &look.frame);
  look.heading = rect_in_parent(::GetDlgItem(hwnd, ConnectorWindow::ID_HEADING));
  look.area = rect_in_parent(::GetDlgItem(hwnd, ConnectorWindow::ID_COOKIE_AREA));
  look.button = rect_in_parent(::GetDlgItem(hwnd, ConnectorWindow::ID_START_BUTTON));
  look.heading_font_height = font_height(::GetDlgItem(hwnd, ConnectorWindow::ID_HEADING));
  CHARFORMAT2W format{};
  format.cbSize = sizeof format;
  ::SendMessageW(::GetDlgItem(hwnd, ConnectorWindow::ID_COOKIE_AREA), EM_GETCHARFORMAT, SCF_DEFAULT,
                 reinterpret_cast<LPARAM>(&format));
  look.area_text_height = format.yHeight;
  return look;
}

LONG width(const RECT& rect) { return rect.right - rect.left; }
LONG height(const RECT& rect) { return rect.bottom - rect.top; }

TEST(ConnectorWindowDpiTest, FollowsTheSuggestedFrameAndScalesFontsAndLayout) {
  test::TempDir folder;
  Settings settings = build_settings();
  settings.port = 0;
  ConnectorWindow window(settings, folder.path() / "NortaHikoon" / "cookie.txt");
  window.show();
  ConnectorWindow::pump_messages();
  const HWND hwnd = static_cast<HWND>(window.handle());
  const UINT start_dpi = ::GetDpiForWindow(hwnd);
  const Look before = look_of(window);
  EXPECT_EQ(before.heading.top, ::MulDiv(14, static_cast<int>(start_dpi), 96));
  EXPECT_EQ(before.heading_font_height, -::MulDiv(13, static_cast<int>(start_dpi), 72));

  // Twice the DPI (200 %): Windows suggests a frame twice the size.
  const UINT dpi = 2 * start_dpi;
  RECT suggested{before.frame.left + 10, before.frame.top + 5, 0, 0};
  suggested.right = suggested.left + 2 * width(before.frame);
  suggested.bottom = suggested.top + 2 * height(before.frame);
  ::SendMessageW(hwnd, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(&suggested));
  ConnectorWindow::pump_messages();
  const Look after = look_of(window);
  EXPECT_EQ(after.frame.left, suggested.left);
  EXPECT_EQ(after.frame.top, suggested.top);
  EXPECT_EQ(width(after.frame), width(suggested));
  EXPECT_EQ(height(after.frame), height(suggested));
  EXPECT_EQ(after.heading.top, ::MulDiv(14, static_cast<int>(dpi), 96));
  EXPECT_EQ(after.heading_font_height, -::MulDiv(13, static_cast<int>(dpi), 72));
  // The message font at the new DPI, and every control grown with its text.
  EXPECT_GT(after.area_text_height, before.area_text_height * 3 / 2);
  EXPECT_GT(height(after.heading), height(before.heading) * 3 / 2);
  EXPECT_GT(width(after.area), width(before.area) * 3 / 2);
  EXPECT_GT(height(after.area), height(before.area) * 3 / 2);
  EXPECT_GT(width(after.button), width(before.button) * 3 / 2);
  // Still one column, top to bottom, centred.
  EXPECT_GE(after.area.top, after.heading.bottom);
  EXPECT_GE(after.button.top, after.area.bottom);
  RECT client{};
  ::GetClientRect(hwnd, &client);
  EXPECT_LE(std::abs(after.area.left + after.area.right - client.right), 1);

  // And back: the window is as it was, bar its place.
  RECT back{suggested.left, suggested.top, suggested.left + width(before.frame),
            suggested.top + height(before.frame)};
  ::SendMessageW(hwnd, WM_DPICHANGED, MAKEWPARAM(start_dpi, start_dpi),
                 reinterpret_cast<LPARAM>(&back));
  ConnectorWindow::pump_messages();
  const Look again = look_of(window);
  EXPECT_EQ(width(again.frame), width(before.frame));
  EXPECT_EQ(again.heading.top, before.heading.top);
  EXPECT_EQ(again.heading_font_height, before.heading_font_height);
  EXPECT_EQ(again.area_text_height, before.area_text_height);
  EXPECT_EQ(width(again.area), width(before.area));
  EXPECT_EQ(width(again.button), width(before.button));
}

}  // namespace
}  // namespace norta
