// The window at the system's text size: a larger message font (what Windows' "make text bigger"
// changes) announced by WM_SETTINGCHANGE rebuilds the fonts and the layout, under wine. A
// screenshot of each size lands in NORTA_ARTIFACTS_DIR.
#include <windows.h>

#include <richedit.h>

#include <gtest/gtest.h>

#include <string>

#include "launcher/connector_window_win32.h"
#include "launcher_win32/window_driver.h"
#include "platform/files.h"
#include "platform/user_paths.h"
#include "support/scoped_cookie_file.h"
#include "support/test_environment.h"

namespace norta {
namespace {

NONCLIENTMETRICSW system_metrics() {
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof metrics;
  ::SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0);
  return metrics;
}

void set_system_metrics(NONCLIENTMETRICSW metrics) {
  ::SystemParametersInfoW(SPI_SETNONCLIENTMETRICS, sizeof metrics, &metrics, 0);
}

// The area's text height in twips (a RichEdit answers no WM_GETFONT).
LONG area_text_height(HWND area) {
  CHARFORMAT2W format{};
  format.cbSize = sizeof format;
  ::SendMessageW(area, EM_GETCHARFORMAT, SCF_DEFAULT, reinterpret_cast<LPARAM>(&format));
  return format.yHeight;
}

// The height of one line of `font`.
int line_height_of(const LOGFONTW& font) {
  HFONT made = ::CreateFontIndirectW(&font);
  HDC dc = ::GetDC(nullptr);
  const HGDIOBJ old = ::SelectObject(dc, made);
  TEXTMETRICW metrics{};
  ::GetTextMetricsW(dc, &metrics);
  ::SelectObject(dc, old);
  ::ReleaseDC(nullptr, dc);
  ::DeleteObject(made);
  return metrics.tmHeight + metrics.tmExternalLeading;
}

TEST(WindowTextSize, LargerSystemTextGrowsTheWindowAndKeepsEveryRowInside) {
  test::ScopedEnvironment environment;
  environment.save("HIKOON_COOKIE_FILE");
  test::TempDir folder;
  Settings settings = build_settings();
  settings.port = 0;
  const NONCLIENTMETRICSW normal = system_metrics();
  struct Case {
    const char* name;
    int scale;
    bool all_lines;  // the area keeps its eleven lines (else the work area limits the window)
  };
  const Case cases[] = {{"twice the text size", 2, true},
                        {"eight times: taller than the screen", 8, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectorWindow window(settings, folder.path() / "NortaHikoon" / "cookie.txt");
    window.show();
    ConnectorWindow::pump_messages();
    const HWND hwnd = static_cast<HWND>(window.handle());
    const HWND area = test::area_of(window);
    RECT before{};
    ::GetClientRect(hwnd, &before);
    const LONG area_font_before = area_text_height(area);

    NONCLIENTMETRICSW large = normal;
    large.lfMessageFont.lfHeight *= c.scale;
    set_system_metrics(large);
    ::SendMessageW(hwnd, WM_SETTINGCHANGE, SPI_SETNONCLIENTMETRICS,
                   reinterpret_cast<LPARAM>(L"WindowMetrics"));
    ConnectorWindow::pump_messages();
    set_system_metrics(normal);

    EXPECT_GT(area_text_height(area), area_font_before);
    RECT client{};
    ::GetClientRect(hwnd, &client);
    EXPECT_GT(client.bottom, before.bottom);
    const RECT area_rect = test::rect_in_parent(area);
    const RECT button = test::rect_in_parent(test::part(window, ConnectorWindow::ID_START_BUTTON));
    const RECT status = test::rect_in_parent(test::part(window, ConnectorWindow::ID_STATUS));
    EXPECT_LE(area_rect.bottom, button.top);
    EXPECT_LE(button.bottom, status.top);
    EXPECT_LE(status.bottom, client.bottom);
    EXPECT_GT(status.bottom, status.top);

    const int lines = (area_rect.bottom - area_rect.top) / line_height_of(large.lfMessageFont);
    if (c.all_lines) {
      EXPECT_EQ(lines, 11);
    } else {
      EXPECT_LT(lines, 11);
      EXPECT_GE(lines, 3);
    }

    const auto artifacts = get_environment("NORTA_ARTIFACTS_DIR");
    if (artifacts && !artifacts->empty()) {
      ::InvalidateRect(hwnd, nullptr, TRUE);
      ::UpdateWindow(hwnd);
      ConnectorWindow::pump_messages();
      EXPECT_TRUE(test::save_screenshot(
          hwnd, path_from_utf8(*artifacts) /
                    ("connector-window-text-x" + std::to_string(c.scale) + ".bmp")));
    }
  }
}

}  // namespace
}  // namespace norta
