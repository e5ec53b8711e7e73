// The cookie area of the Win32 window under real input (posted keys through the window's message
// loop, the clipboard, the context menu, the input-method path), closing over a running draft,
// and one copy per user, under wine.
#include <windows.h>

#include <imm.h>
#include <richedit.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "hikoon/cookie_store.h"
#include "launcher/connector_window_win32.h"
#include "launcher/launcher_logic.h"
#include "launcher/masked_text.h"
#include "launcher_win32/window_driver.h"
#include "norta/test_paths.h"
#include "platform/files.h"
#include "platform/temp_folder.h"
#include "platform/user_paths.h"
#include "support/planted_entries.h"
#include "support/scoped_cookie_file.h"
#include "support/test_environment.h"

namespace norta {
namespace {

using namespace std::chrono_literals;
using test::area_of;
using test::press_key;
using test::type_text;
using test::u16;
namespace fs = std::filesystem;

const std::u16string MASK(1, MASK_CHAR);
std::u16string masks(std::size_t count) { return std::u16string(count, MASK_CHAR); }

// Opens the area's context menu from the keyboard (Shift+F10) and picks its `item`th entry (1:
// 粘贴, 2: 全选, 3: 清空, 4: 清除已保存的 Cookie) with the arrow keys and Enter, queued before the
// menu opens.
void pick_from_context_menu(int item) {
  const HWND area = ::GetFocus();
  BYTE state[256] = {};
  ::GetKeyboardState(state);
  state[VK_SHIFT] = 0x80;
  ::SetKeyboardState(state);
  ::PostMessageW(area, WM_KEYDOWN, VK_F10, 1);
  for (int i = 0; i < item; ++i) ::PostMessageW(area, WM_KEYDOWN, VK_DOWN, 1);
  ::PostMessageW(area, WM_KEYDOWN, VK_RETURN, 1);
  // Should the menu not take the keys, it is ended rather than left waiting for ever.
  const UINT_PTR guard =
      ::SetTimer(nullptr, 0, 5000, [](HWND, UINT, UINT_PTR, DWORD) { ::EndMenu(); });
  ConnectorWindow::pump_messages();
  ::KillTimer(nullptr, guard);
  state[VK_SHIFT] = 0;
  ::SetKeyboardState(state);
}

class CookieAreaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_ = build_settings();
    settings_.port = 0;
    environment_.save("HIKOON_COOKIE_FILE");
  }

  std::unique_ptr<ConnectorWindow> open_window() {
    auto window =
        std::make_unique<ConnectorWindow>(settings_, folder_.path() / "NortaHikoon" / "cookie.txt");
    window->show();
    ConnectorWindow::pump_messages();
    return window;
  }

  test::ScopedEnvironment environment_;
  test::TempDir folder_;
  Settings settings_;
};

TEST_F(CookieAreaTest, InputCasesGiveRealTextAndMasks) {
  struct Case {
    const char* name;
    std::function<void(ConnectorWindow&)> input;
    std::string real;         // UTF-8
    std::u16string document;  // line breaks as '\n'
  };
  const auto paste_key = [](const std::string& clip, UINT key, std::initializer_list<int> held) {
    return [clip, key, held](ConnectorWindow& window) {
      test::set_clipboard(area_of(window), win::to_wide(clip));
      press_key(key, held);
    };
  };
  const Case cases[] = {
      {"typing", [](ConnectorWindow&) { type_text("a=1; b=值"); }, "a=1; b=值", masks(8)},
      {"Enter in the area is a line break", [](ConnectorWindow&) { type_text("a=1\nb=2"); },
       "a=1\nb=2", masks(3) + u"\n" + masks(3)},
      {"Ctrl+V keeps the clipboard's line breaks", paste_key("x=1\r\ny=第二", 'V', {VK_CONTROL}),
       "x=1\r\ny=第二", masks(3) + u"\n" + masks(4)},
      {"Shift+Insert", paste_key("k=v", VK_INSERT, {VK_SHIFT}), "k=v", masks(3)},
      {"Ctrl+Shift+V", paste_key("k=v", 'V', {VK_CONTROL, VK_SHIFT}), "k=v", masks(3)},
      {"Ctrl+A then Ctrl+V replaces everything",
       [](ConnectorWindow& window) {
         type_text("old=1");
         press_key('A', {VK_CONTROL});
         test::set_clipboard(area_of(window), L"new=2");
         press_key('V', {VK_CONTROL});
       },
       "new=2", masks(5)},
      {"masks copied out never come back in",
       [](ConnectorWindow& window) {
         type_text("ab");
         press_key('A', {VK_CONTROL});
         press_key('C', {VK_CONTROL});
         EXPECT_EQ(test::clipboard_text(area_of(window)), L"\u2022\u2022");
         press_key(VK_END, {VK_CONTROL});
         press_key('V', {VK_CONTROL});
         press_key(VK_INSERT, {VK_SHIFT});
       },
       "ab", masks(2)},
      {"masks from elsewhere are refused as well",
       paste_key("\u2022\u2022\r\n\u2022", 'V', {VK_CONTROL}), "", u""},
      {"cut hands out masks and they do not come back",
       [](ConnectorWindow& window) {
         type_text("abc");
         press_key(VK_LEFT, {VK_SHIFT});
         press_key('X', {VK_CONTROL});
         EXPECT_EQ(test::clipboard_text(area_of(window)), L"\u2022");
         press_key('V', {VK_CONTROL});
       },
       "ab", masks(2)},
      {"Tab moves on and inserts nothing",
       [](ConnectorWindow& window) {
         type_text("a");
         press_key(VK_TAB);
         EXPECT_EQ(::GetFocus(), test::part(window, ConnectorWindow::ID_START_BUTTON));
         press_key(VK_TAB, {VK_SHIFT});
         EXPECT_EQ(::GetFocus(), area_of(window));
         type_text("b");
       },
       "ab", masks(2)},
      {"context menu 粘贴",
       [](ConnectorWindow& window) {
         type_text("a");
         test::set_clipboard(area_of(window), L"=1");
         pick_from_context_menu(1);
       },
       "a=1", masks(3)},
      {"context menu 全选 then typing",
       [](ConnectorWindow&) {
         type_text("old");
         pick_from_context_menu(2);
         type_text("n");
       },
       "n", MASK},
      {"context menu 清空",
       [](ConnectorWindow&) {
         type_text("a=1\nb=2");
         pick_from_context_menu(3);
       },
       "", u""},
      {"an input method's committed text comes as characters",
       [](ConnectorWindow& window) {
         for (wchar_t c : std::wstring(L"会话")) {
           ::PostMessageW(area_of(window), WM_IME_CHAR, c, 1);
         }
         ConnectorWindow::pump_messages();
       },
       "会话", masks(2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto window = open_window();
    ASSERT_EQ(::GetFocus(), area_of(*window)) << "the area has the focus at start";
    c.input(*window);
    EXPECT_EQ(window->cookie_text(), u16(c.real));
    EXPECT_EQ(test::document_of(*window), c.document);
    EXPECT_FALSE(window->launcher().started()) << "nothing pressed the button";
  }
}

TEST_F(CookieAreaTest, AreaTakesNoInputMethodComposition) {
  const auto window = open_window();
  const HWND area = area_of(*window);
  const HIMC context = ::ImmGetContext(area);
  EXPECT_EQ(context, nullptr);
  if (context != nullptr) ::ImmReleaseContext(area, context);
  // The composition messages an input method would send show nothing in the area.
  ::SendMessageW(area, WM_IME_STARTCOMPOSITION, 0, 0);
  ::SendMessageW(area, WM_IME_COMPOSITION, L'h', GCS_COMPSTR);
  ::SendMessageW(area, WM_IME_ENDCOMPOSITION, 0, 0);
  ConnectorWindow::pump_messages();
  EXPECT_EQ(window->cookie_text(), u"");
  EXPECT_EQ(test::document_of(*window), u"");
}

TEST_F(CookieAreaTest, ClosingOverARunningDraftAsksAndYesRemovesItsFolder) {
  const TempFolder temp = TempFolder::create("norta-close-test-");
  for (const char* name : {"TMP", "TEMP"}) environment_.set(name, path_to_utf8(temp.path()));
  const auto window = open_window();
  const HWND hwnd = static_cast<HWND>(window->handle());
  type_text("sid=1");
  ::SendMessageW(test::part(*window, ConnectorWindow::ID_START_BUTTON), BM_CLICK, 0, 0);
  ASSERT_TRUE(window->launcher().port());
  EXPECT_FALSE(window->launcher().saving_drafts());

  // A release still being uploaded: its request folder exists and its draft counts as running.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket upload(io);
  upload.connect({boost::asio::ip::make_address("127.0.0.1"), *window->launcher().port()});
  const std::string head = "POST /drafts?requestId=big HTTP/1.1\r\nHost: 127.0.0.1:" +
                           std::to_string(*window->launcher().port()) +
                           "\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                           "Content-Length: 100000000\r\n\r\n";
  boost::asio::write(upload, boost::asio::buffer(head + std::string(100000, 'x')));
  for (int i = 0; i < 500 && !window->launcher().saving_drafts(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(window->launcher().saving_drafts());
  const auto request_folders = [&] {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(temp.path())) found.push_back(entry.path());
    return found;
  };
  ASSERT_EQ(request_folders().size(), 1u);

  // Answers the question the window asks, from another thread while the window waits for it.
  const auto close_answering = [&](int answer) {
    std::wstring asked;
    std::thread user([&] {
      for (int i = 0; i < 500; ++i) {
        std::this_thread::sleep_for(10ms);
        const HWND box = ::FindWindowW(L"#32770", L"Norta Hikoon 连接器");
        if (box == nullptr) continue;
        wchar_t text[256] = {};
        ::GetDlgItemTextW(box, 0xFFFF, text, 256);  // the message's static control
        asked = text;
        const auto artifacts = get_environment("NORTA_ARTIFACTS_DIR");
        if (answer == IDNO && artifacts && !artifacts->empty()) {
          std::this_thread::sleep_for(300ms);  // drawn
          test::save_screenshot(box, path_from_utf8(*artifacts) / "close-question.bmp");
        }
        ::PostMessageW(box, WM_COMMAND, answer, 0);
        return;
      }
    });
    ::PostMessageW(hwnd, WM_CLOSE, 0, 0);
    ConnectorWindow::pump_messages();
    user.join();
    ConnectorWindow::pump_messages();
    return asked;
  };
  EXPECT_EQ(close_answering(IDNO), L"正在保存草稿，确定退出？");
  EXPECT_TRUE(::IsWindow(hwnd));
  EXPECT_EQ(request_folders().size(), 1u);

  EXPECT_EQ(close_answering(IDYES), L"正在保存草稿，确定退出？");
  EXPECT_FALSE(::IsWindow(hwnd));
  EXPECT_TRUE(request_folders().empty());
}

TEST_F(CookieAreaTest, ContextMenuClearsTheSavedCookieAfterAsking) {
  const fs::path file = folder_.path() / "NortaHikoon" / "cookie.txt";
  replace_file_atomically(file, "saved=1");
  const auto window = open_window();
  // Picks the entry and answers the question it asks from another thread while the window
  // waits for it; returns the question.
  const auto clear_answering = [&](int answer) {
    std::wstring asked;
    std::thread user([&] {
      for (int i = 0; i < 500; ++i) {
        std::this_thread::sleep_for(10ms);
        const HWND box = ::FindWindowW(L"#32770", L"Norta Hikoon 连接器");
        if (box == nullptr) continue;
        wchar_t text[256] = {};
        ::GetDlgItemTextW(box, 0xFFFF, text, 256);
        asked = text;
        ::PostMessageW(box, WM_COMMAND, answer, 0);
        return;
      }
    });
    pick_from_context_menu(4);
    user.join();
    ConnectorWindow::pump_messages();
    return asked;
  };
  const std::wstring question = win::to_wide(CONFIRM_CLEAR_COOKIE);
  EXPECT_EQ(clear_answering(IDNO), question);
  EXPECT_EQ(read_cookie_file_untrimmed(file), "saved=1");
  EXPECT_EQ(window->cookie_text(), u"saved=1");

  EXPECT_EQ(clear_answering(IDYES), question);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(window->cookie_text(), u"");
  EXPECT_EQ(test::document_of(*window), u"");
  wchar_t status[128] = {};
  ::GetDlgItemTextW(static_cast<HWND>(window->handle()), ConnectorWindow::ID_STATUS, status, 128);
  EXPECT_EQ(std::wstring(status), win::to_wide(STATUS_COOKIE_CLEARED));
}

TEST_F(CookieAreaTest, ClosingWithoutRunningDraftsAsksNothing) {
  const auto window = open_window();
  const HWND hwnd = static_cast<HWND>(window->handle());
  ::PostMessageW(hwnd, WM_CLOSE, 0, 0);
  ConnectorWindow::pump_messages();
  EXPECT_FALSE(::IsWindow(hwnd));
}

// The program as built, started as a user starts it.
class Program {
 public:
  Program() {
    std::wstring path = L"Z:" + win::to_wide(NORTA_BIN_DIR "/norta-hikoon-connector.exe");
    std::replace(path.begin(), path.end(), L'/', L'\\');
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    std::wstring command = L"\"" + path + L"\"";
    started_ = ::CreateProcessW(path.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                nullptr, &startup, &info_);
  }
  ~Program() {
    if (!started_) return;
    if (::WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT) {
      ::TerminateProcess(info_.hProcess, 1);
    }
    ::CloseHandle(info_.hThread);
    ::CloseHandle(info_.hProcess);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool started() const { return started_; }
  // The program's window, once it shows one (20 s at most).
  HWND window() const {
    for (int i = 0; i < 400; ++i) {
      HWND found = nullptr;
      while ((found = ::FindWindowExW(nullptr, found, L"NortaHikoonConnectorWindow", nullptr))) {
        DWORD owner = 0;
        ::GetWindowThreadProcessId(found, &owner);
        if (owner == info_.dwProcessId && ::IsWindowVisible(found)) return found;
      }
      std::this_thread::sleep_for(50ms);
    }
    return nullptr;
  }
  // The exit code, or nullopt while it still runs after `wait`.
  std::optional<DWORD> exit_code(std::chrono::milliseconds wait) const {
    if (::WaitForSingleObject(info_.hProcess, static_cast<DWORD>(wait.count())) != WAIT_OBJECT_0) {
      return std::nullopt;
    }
    DWORD code = 0;
    ::GetExitCodeProcess(info_.hProcess, &code);
    return code;
  }

 private:
  PROCESS_INFORMATION info_{};
  bool started_ = false;
};

TEST(OneCopyPerUser, SecondStartBringsTheFirstForwardAndLeavesAndTheFirstCleansUp) {
  test::ScopedEnvironment environment;
  const TempFolder temp = TempFolder::create("norta-instance-test-");
  // The programs' temporary location and cookie place are the test's own.
  for (const char* name : {"TMP", "TEMP", "APPDATA"}) {
    environment.set(name, path_to_utf8(temp.path()));
  }
  // A request folder that a crash left behind, and a folder of another program.
  const fs::path left = TempFolder::create(DRAFT_FOLDER_PREFIX).leave_behind();
  replace_file_atomically(left / "a.wav", "RIFF");
  ASSERT_EQ(left.parent_path(), temp.path());
  fs::create_directory(temp.path() / "other-program");
  // A junction inside another crashed request's folder leads to another program's files (under
  // wine a link of the host that cannot be removed, and so neither can its folder).
  replace_file_atomically(temp.path() / "other-program" / "keep", "1");
  const fs::path linked = TempFolder::create(DRAFT_FOLDER_PREFIX).leave_behind();
  const test::FolderLink link =
      test::make_folder_link(linked / "junction", temp.path() / "other-program");
  // The request folder of a copy in another session (or one whose lock failed): held, so left.
  TempFolder live = TempFolder::create(DRAFT_FOLDER_PREFIX);
  replace_file_atomically(live.path() / "0.wav", "RIFF");

  Program first;
  ASSERT_TRUE(first.started());
  const HWND window = first.window();
  ASSERT_NE(window, nullptr);
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(temp.path() / "other-program" / "keep"));
  if (link != test::FolderLink::none) {
    EXPECT_NE(fs::exists(linked), link == test::FolderLink::removable);
  }
  EXPECT_TRUE(fs::exists(live.path() / "0.wav"));

  ::ShowWindow(window, SW_MINIMIZE);
  EXPECT_TRUE(::IsIconic(window));
  Program second;
  ASSERT_TRUE(second.started());
  EXPECT_EQ(second.exit_code(20s), 0u);
  EXPECT_FALSE(::IsIconic(window));
  EXPECT_FALSE(first.exit_code(0ms));

  ::PostMessageW(window, WM_CLOSE, 0, 0);
  EXPECT_EQ(first.exit_code(20s), 0u);
}

}  // namespace
}  // namespace norta
