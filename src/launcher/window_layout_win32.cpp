#include "launcher/window_layout_win32.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace norta {
namespace {

constexpr int ROW_SPACE = 14;     // above and below the heading and the button
constexpr int AREA_MARGIN = 18;   // left and right of the cookie area
constexpr int AREA_COLUMNS = 62;  // in characters of the default font
constexpr int AREA_LINES = 11;

int CALLBACK note_family(const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM found) {
  *reinterpret_cast<bool*>(found) = true;
  return 0;
}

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

}  // namespace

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

std::wstring window_text(HWND control) {
  std::wstring text(static_cast<std::size_t>(::GetWindowTextLengthW(control)) + 1, L'\0');
  text.resize(static_cast<std::size_t>(
      ::GetWindowTextW(control, text.data(), static_cast<int>(text.size()))));
  return text;
}

WindowLayout::~WindowLayout() {
  for (HFONT font : {heading_font_, button_font_, status_font_, area_font_}) {
    if (font != nullptr) ::DeleteObject(font);
  }
}

int WindowLayout::px(int pixels_at_96) const {
  return ::MulDiv(pixels_at_96, static_cast<int>(dpi_), 96);
}

void WindowLayout::make_fonts() {
  const HFONT old[] = {heading_font_, button_font_, status_font_, area_font_};
  heading_font_ = make_font(family_, 13, true, dpi_);
  button_font_ = make_font(family_, 11, true, dpi_);
  status_font_ = make_font(family_, 10, false, dpi_);
  area_font_ = default_font(dpi_);
  const std::pair<HWND, HFONT> parts[] = {{controls_.heading, heading_font_},
                                          {controls_.area, area_font_},
                                          {controls_.button, button_font_},
                                          {controls_.status, status_font_}};
  for (const auto& [control, font] : parts) {
    if (control != nullptr) {
      ::SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
    }
  }
  for (HFONT font : old) {
    if (font != nullptr) ::DeleteObject(font);
  }
}

void WindowLayout::on_dpi_changed(UINT dpi, const RECT& suggested) {
  dpi_ = dpi;
  make_fonts();
  ::SetWindowPos(controls_.window, nullptr, suggested.left, suggested.top,
                 suggested.right - suggested.left, suggested.bottom - suggested.top,
                 SWP_NOZORDER | SWP_NOACTIVATE);
  layout();
}

void WindowLayout::on_setting_change() {
  make_fonts();
  fit_window();
}

// The heights of the rows at the window's width, from the fonts as they are now.
struct WindowLayout::Rows {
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

WindowLayout::Rows WindowLayout::measure(int width) const {
  Rows rows;
  const int margin = px(AREA_MARGIN);
  rows.heading = text_size(controls_.heading, heading_font_, window_text(controls_.heading));

  HDC dc = ::GetDC(controls_.area);
  const HGDIOBJ old = ::SelectObject(dc, area_font_);
  TEXTMETRICW metrics{};
  ::GetTextMetricsW(dc, &metrics);
  SIZE zero{};
  ::GetTextExtentPoint32W(dc, L"0", 1, &zero);
  ::SelectObject(dc, old);
  ::ReleaseDC(controls_.area, dc);
  rows.line = metrics.tmHeight + metrics.tmExternalLeading;
  rows.area_frame = 2 * ::GetSystemMetricsForDpi(SM_CYEDGE, dpi_) + px(8);
  const int frame = 2 * ::GetSystemMetricsForDpi(SM_CXEDGE, dpi_) + px(8);
  const int preferred_width =
      AREA_COLUMNS * zero.cx + frame + ::GetSystemMetricsForDpi(SM_CXVSCROLL, dpi_);
  rows.area_width = std::min(preferred_width, std::max(0, width - 2 * margin));

  const SIZE button_text = text_size(controls_.button, button_font_, window_text(controls_.button));
  rows.button = {button_text.cx + px(32), button_text.cy + px(12)};

  // A long failure text wraps within the window instead of being cut off.
  const std::wstring status_text = window_text(controls_.status);
  rows.status = {0, 0, std::max(0, width - 2 * margin), 0};
  HDC status_dc = ::GetDC(controls_.status);
  const HGDIOBJ status_old = ::SelectObject(status_dc, status_font_);
  ::DrawTextW(status_dc, status_text.c_str(), static_cast<int>(status_text.size()), &rows.status,
              DT_CALCRECT | DT_WORDBREAK | DT_CENTER);
  ::SelectObject(status_dc, status_old);
  ::ReleaseDC(controls_.status, status_dc);
  return rows;
}

void WindowLayout::fit_window() {
  RECT client{};
  ::GetClientRect(controls_.window, &client);
  const Rows rows = measure(client.right - client.left);
  const int wanted =
      std::max(px(WINDOW_HEIGHT), rows.fixed_height(px(ROW_SPACE)) + AREA_LINES * rows.line);
  RECT frame{0, 0, client.right - client.left, wanted};
  const auto style = static_cast<DWORD>(::GetWindowLongW(controls_.window, GWL_STYLE));
  ::AdjustWindowRectExForDpi(&frame, style, FALSE, 0, dpi_);
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  ::GetMonitorInfoW(::MonitorFromWindow(controls_.window, MONITOR_DEFAULTTONEAREST), &monitor);
  const int height =
      std::min<int>(frame.bottom - frame.top, monitor.rcWork.bottom - monitor.rcWork.top);
  RECT now{};
  ::GetWindowRect(controls_.window, &now);
  ::SetWindowPos(controls_.window, nullptr, 0, 0, now.right - now.left, height,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  layout();
}

void WindowLayout::layout() {
  RECT client{};
  ::GetClientRect(controls_.window, &client);
  const int width = client.right - client.left;
  const int row_space = px(ROW_SPACE);
  const Rows rows = measure(width);
  int y = row_space;

  ::MoveWindow(controls_.heading, (width - rows.heading.cx) / 2, y, rows.heading.cx,
               rows.heading.cy, TRUE);
  y += rows.heading.cy + row_space;

  const int room = client.bottom - client.top - rows.fixed_height(row_space);
  const int lines = std::clamp(rows.line > 0 ? room / rows.line : AREA_LINES, 3, AREA_LINES);
  const int area_height = lines * rows.line + rows.area_frame;
  ::MoveWindow(controls_.area, (width - rows.area_width) / 2, y, rows.area_width, area_height,
               TRUE);
  y += area_height + row_space;

  ::MoveWindow(controls_.button, (width - rows.button.cx) / 2, y, rows.button.cx, rows.button.cy,
               TRUE);
  y += rows.button.cy + row_space;

  const int status_width = rows.status.right - rows.status.left;
  ::MoveWindow(controls_.status, (width - status_width) / 2, y, status_width,
               rows.status.bottom - rows.status.top, TRUE);
}

}  // namespace norta
