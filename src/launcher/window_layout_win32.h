// The Win32 window's fonts and the placement of its rows, at the DPI of the monitor it is on:
// the heading, the cookie area, the button and the status line, each centred at its own size.
// The fonts follow the system's message font and text size; the window's height follows its
// rows. Belongs to the window (connector_window_win32.cpp) and lives on its thread.
//
//   WindowLayout layout(ui_font_family());
//   layout.set_dpi(::GetDpiForWindow(window));
//   layout.make_fonts();                   // before the controls exist: they take the fonts
//   layout.attach({window, heading, area, button, status});
//   layout.fit_window();                   // the height for the rows, then every row placed
#pragma once

#include <windows.h>

#include <string>
#include <utility>

namespace norta {

// Sizes in pixels at 96 DPI (100 %); the window scales them to its monitor's DPI.
inline constexpr int WINDOW_WIDTH = 540;  // client area, as the toolkit's window size
inline constexpr int WINDOW_HEIGHT = 360;

// "Microsoft YaHei" where installed, else a CJK family that is, so the Chinese texts render.
std::wstring ui_font_family();

// The text a control shows.
std::wstring window_text(HWND control);

// The window and its rows, top to bottom.
struct WindowControls {
  HWND window = nullptr;
  HWND heading = nullptr;
  HWND area = nullptr;
  HWND button = nullptr;
  HWND status = nullptr;
};

class WindowLayout {
 public:
  explicit WindowLayout(std::wstring family) : family_(std::move(family)) {}
  ~WindowLayout();
  WindowLayout(const WindowLayout&) = delete;
  WindowLayout& operator=(const WindowLayout&) = delete;

  const std::wstring& family() const { return family_; }
  UINT dpi() const { return dpi_; }
  void set_dpi(UINT dpi) { dpi_ = dpi; }
  // `pixels_at_96` at the window's DPI.
  int px(int pixels_at_96) const;

  HFONT heading_font() const { return heading_font_; }
  HFONT area_font() const { return area_font_; }
  HFONT button_font() const { return button_font_; }
  HFONT status_font() const { return status_font_; }

  // The controls to place; the fonts go to them from here on.
  void attach(const WindowControls& controls) { controls_ = controls; }

  // The texts' fonts at the window's DPI, handed to the attached controls; the old ones are
  // deleted only once no control uses them.
  void make_fonts();
  // The window moved to a monitor of another DPI (or the user changed the scale): Windows
  // suggests the new frame; the fonts and the layout follow.
  void on_dpi_changed(UINT dpi, const RECT& suggested);
  // The user changed the text size or another system font: the fonts anew, the window and its
  // rows to fit them.
  void on_setting_change();
  // The window's height follows its rows at the system's text size: at least the initial
  // height, as much as the area's lines need, and never more than the monitor's work area
  // (where the area then shows fewer lines, the button and the status line staying inside).
  void fit_window();
  // Every row centred horizontally at its own size, top to bottom; the area shows as many of its
  // lines as the window's height leaves room for (at least three).
  void layout();

 private:
  struct Rows;
  Rows measure(int width) const;

  std::wstring family_;
  UINT dpi_ = 96;  // of the monitor the window is on
  WindowControls controls_;
  HFONT heading_font_ = nullptr;
  HFONT button_font_ = nullptr;
  HFONT status_font_ = nullptr;
  HFONT area_font_ = nullptr;
};

}  // namespace norta
