// The native Windows view of the launcher, driven as a user would (under wine with an X server
// from the test driver): layout, texts and fonts, the masked area, Start, and a screenshot kept
// in NORTA_ARTIFACTS_DIR.
#include <windows.h>

#include <richedit.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <fstream>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "common/json.h"
#include "hikoon/cookie_store.h"
#include "launcher/connector_window_win32.h"
#include "launcher/window_layout_win32.h"
#include "launcher_win32/window_driver.h"
#include "platform/files.h"
#include "platform/http_client.h"
#include "platform/user_paths.h"
#include "service/server.h"
#include "support/scoped_cookie_file.h"
#include "support/test_environment.h"

namespace norta {
namespace {

using test::rect_in_parent;

class ConnectorWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    environment_.save("HIKOON_COOKIE_FILE");
    settings_ = build_settings();
    settings_.port = 0;
  }

  std::filesystem::path cookie_file() const {
    return folder_.path() / "NortaHikoon" / "cookie.txt";
  }

  // The window, or a skip when no display can show one.
  std::unique_ptr<ConnectorWindow> open_window() {
    try {
      auto window = std::make_unique<ConnectorWindow>(settings_, cookie_file());
      window->show();
      ConnectorWindow::pump_messages();
      return window;
    } catch (const std::exception& error) {
      ADD_FAILURE() << "cannot open the window (is a display running?): " << error.what();
      return nullptr;
    }
  }

  static HWND part(const ConnectorWindow& window, int id) {
    return ::GetDlgItem(static_cast<HWND>(window.handle()), id);
  }

  static HWND area_of(const ConnectorWindow& window) {
    return part(window, ConnectorWindow::ID_COOKIE_AREA);
  }

  // Types `text` key by key (a line break as Enter).
  static void type_text(const ConnectorWindow& window, std::string_view text) {
    ::SetFocus(area_of(window));
    test::type_text(text);
  }

  // Replaces the whole area with `text` as a user's select-all and paste does (Ctrl+A, Ctrl+V).
  static void paste_over_all(const ConnectorWindow& window, std::string_view text) {
    const HWND area = area_of(window);
    test::set_clipboard(area, win::to_wide(text));
    ::SetFocus(area);
    test::press_key('A', {VK_CONTROL});
    test::press_key('V', {VK_CONTROL});
  }

  // True when the area's document shows nothing but masks and line breaks.
  static bool shows_only_masks(const ConnectorWindow& window) {
    const std::wstring shown = window_text(area_of(window));
    return !shown.empty() && shown.find_first_not_of(L"\u2022\r\n") == std::wstring::npos;
  }

  static void press(const ConnectorWindow& window) {
    ::SendMessageW(part(window, ConnectorWindow::ID_START_BUTTON), BM_CLICK, 0, 0);
    ConnectorWindow::pump_messages();
  }

  test::ScopedEnvironment environment_;
  test::TempDir folder_;
  Settings settings_;
};

TEST_F(ConnectorWindowTest, ShowsTitleSizeTextsAndFontsInOrder) {
  const auto window = open_window();
  ASSERT_TRUE(window);
  const HWND hwnd = static_cast<HWND>(window->handle());
  EXPECT_EQ(window_text(hwnd), L"Norta Hikoon 连接器");
  RECT client{};
  ::GetClientRect(hwnd, &client);
  EXPECT_EQ(client.right - client.left, 540);
  EXPECT_EQ(client.bottom - client.top, 360);

  const HWND heading = part(*window, ConnectorWindow::ID_HEADING);
  const HWND area = part(*window, ConnectorWindow::ID_COOKIE_AREA);
  const HWND button = part(*window, ConnectorWindow::ID_START_BUTTON);
  const HWND status = part(*window, ConnectorWindow::ID_STATUS);
  EXPECT_EQ(window_text(heading), L"Hikoon Cookie（仅保存于当前 Windows 用户）");
  EXPECT_EQ(window_text(button), L"保存并启动连接器");
  EXPECT_EQ(window_text(status), L"未启动");

  // Top to bottom, each centred, 14 px above the heading.
  int last_bottom = 0;
  for (HWND control : {heading, area, button, status}) {
    const RECT rect = rect_in_parent(control);
    EXPECT_GE(rect.top, last_bottom);
    EXPECT_LE(std::abs((rect.left + rect.right) - 540), 1);
    last_bottom = rect.bottom;
  }
  EXPECT_EQ(rect_in_parent(heading).top, 14);
  EXPECT_GE(rect_in_parent(area).left, 18);

  EXPECT_TRUE(::GetWindowLongW(area, GWL_STYLE) & ES_MULTILINE);

  // Each text in its size and weight, in a font that has a glyph for every character it shows
  // (a font without Chinese glyphs would draw boxes).
  const int dpi = static_cast<int>(::GetDpiForWindow(hwnd));
  struct FontCase {
    HWND control;
    int points;
    LONG weight;
  };
  for (const FontCase& c : {FontCase{heading, 13, FW_BOLD}, FontCase{button, 11, FW_BOLD},
                            FontCase{status, 10, FW_NORMAL}}) {
    const auto font = reinterpret_cast<HFONT>(::SendMessageW(c.control, WM_GETFONT, 0, 0));
    LOGFONTW described{};
    ASSERT_NE(::GetObjectW(font, sizeof described, &described), 0);
    EXPECT_EQ(described.lfHeight, -::MulDiv(c.points, dpi, 72)) << c.points;
    EXPECT_EQ(described.lfWeight, c.weight) << c.points;
    const std::wstring text = window_text(c.control);
    HDC dc = ::GetDC(c.control);
    const HGDIOBJ before = ::SelectObject(dc, font);
    std::vector<WORD> glyphs(text.size());
    ::GetGlyphIndicesW(dc, text.c_str(), static_cast<int>(text.size()), glyphs.data(),
                       GGI_MARK_NONEXISTING_GLYPHS);
    ::SelectObject(dc, before);
    ::ReleaseDC(c.control, dc);
    EXPECT_EQ(std::count(glyphs.begin(), glyphs.end(), WORD{0xFFFF}), 0)
        << path_to_utf8(std::filesystem::path(text));
  }
  std::cout << "font family: " << path_to_utf8(std::filesystem::path(window->font_family()))
            << "\n";

  // Typed text, a line break included, shows as masks only.
  type_text(*window, "hikoon_session=secret\nXSRF-TOKEN=第二行");
  EXPECT_TRUE(shows_only_masks(*window)) << path_to_utf8(std::filesystem::path(window_text(area)));
  EXPECT_EQ(::SendMessageW(area, EM_GETLINECOUNT, 0, 0), 2);
  ::InvalidateRect(hwnd, nullptr, TRUE);
  ::UpdateWindow(hwnd);
  for (int i = 0; i < 20; ++i) {
    ConnectorWindow::pump_messages();
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  const auto artifacts = get_environment("NORTA_ARTIFACTS_DIR");
  if (artifacts && !artifacts->empty()) {
    EXPECT_TRUE(test::save_screenshot(hwnd, path_from_utf8(*artifacts) / "connector-window.bmp"));
  }
}

TEST_F(ConnectorWindowTest, StartSavesTheTrimmedTextAndStartsTheServiceOnce) {
  const auto window = open_window();
  ASSERT_TRUE(window);
  const HWND status = part(*window, ConnectorWindow::ID_STATUS);

  paste_over_all(*window, " \r\n\u3000 ");
  press(*window);
  EXPECT_EQ(window_text(status), L"请粘贴 Hikoon Cookie");
  EXPECT_FALSE(std::filesystem::exists(cookie_file()));
  EXPECT_FALSE(window->launcher().started());

  paste_over_all(*window, "  a=1; b=第二\r\nc=3  ");
  EXPECT_TRUE(shows_only_masks(*window));
  for (int i = 0; i < 3; ++i) {  // Backspace three times at the end, then more typing
    test::press_key(VK_BACK);
  }
  type_text(*window, "4 ");
  press(*window);
  EXPECT_EQ(window_text(status), L"已启动：返回 Norta，即可保存 Hikoon 草稿");
  EXPECT_EQ(read_cookie_file_untrimmed(cookie_file()), "a=1; b=第二\r\nc=4");
  EXPECT_EQ(get_environment("HIKOON_COOKIE_FILE"), path_to_utf8(cookie_file()));
  ASSERT_TRUE(window->launcher().port());
  const std::uint16_t port = *window->launcher().port();

  paste_over_all(*window, "c=3");
  press(*window);
  EXPECT_EQ(read_cookie_file_untrimmed(cookie_file()), "c=3");
  EXPECT_EQ(window->launcher().port(), port);
  HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  const HttpResponse answer = make_http_client({})->perform(request);
  EXPECT_EQ(parse_json(answer.body),
            parse_json(R"({"ok": true, "mode": "new-issue-draft-only-v9-login-sync"})"));
}

TEST_F(ConnectorWindowTest, HeldPortShowsTheFailureThenTheCheckOfItsHolder) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor holder(io);
  const boost::asio::ip::tcp::endpoint loopback(boost::asio::ip::address_v4::loopback(), 0);
  holder.open(loopback.protocol());
  holder.bind(loopback);
  holder.listen();
  settings_.port = holder.local_endpoint().port();
  const auto window = open_window();
  ASSERT_TRUE(window);
  const HWND status = part(*window, ConnectorWindow::ID_STATUS);

  paste_over_all(*window, "held=1");
  press(*window);
  EXPECT_FALSE(window->launcher().started());
  EXPECT_NE(window_text(status), L"已启动：返回 Norta，即可保存 Hikoon 草稿");
  for (int i = 0; i < 400 && window->checking_port(); ++i) {
    ConnectorWindow::pump_messages();
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_FALSE(window->checking_port());
  // A holder that never answers is not this connector: the failure stands, in Chinese whatever
  // the ANSI code page.
  EXPECT_EQ(window_text(status),
            L"连接器启动失败：端口 " + std::to_wstring(settings_.port) + L" 已被其他程序占用");
  EXPECT_EQ(window_text(status).find(L'\uFFFD'), std::wstring::npos);
  EXPECT_EQ(read_cookie_file_untrimmed(cookie_file()), "held=1");
}

// On a PC shared by several Windows users, the port held by another user's connector (which
// refuses this user's requests) is named as such.
TEST_F(ConnectorWindowTest, HeldPortOfAnotherUsersConnectorIsNamed) {
  Settings holder_settings = settings_;
  holder_settings.port = 0;
  const auto others = Server::start(holder_settings, [](const Request&) {
    return Response{403, refusal_body(OTHER_USER_REFUSED)};
  });
  settings_.port = others->port();
  const auto window = open_window();
  ASSERT_TRUE(window);
  paste_over_all(*window, "held=1");
  press(*window);
  for (int i = 0; i < 400 && window->checking_port(); ++i) {
    ConnectorWindow::pump_messages();
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(window_text(part(*window, ConnectorWindow::ID_STATUS)),
            L"连接器启动失败：端口 " + std::to_wstring(settings_.port) +
                L" 已被另一位 Windows 用户的连接器占用");
}

TEST_F(ConnectorWindowTest, ShowsTheSavedCookieMasked) {
  replace_file_atomically(cookie_file(), "saved=1\r\nline=2");
  const auto window = open_window();
  ASSERT_TRUE(window);
  EXPECT_TRUE(shows_only_masks(*window));
  EXPECT_EQ(::SendMessageW(area_of(*window), EM_GETLINECOUNT, 0, 0), 2);
  press(*window);
  EXPECT_EQ(read_cookie_file_untrimmed(cookie_file()), "saved=1\r\nline=2");
}

}  // namespace
}  // namespace norta
