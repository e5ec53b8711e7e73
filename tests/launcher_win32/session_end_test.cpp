// The end of the Windows session and the Restart Manager's close, driven with the messages Windows
// sends, while a draft is being saved; and the program brought back after an upgrade, through the
// real program, under wine.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "launcher/connector_window_win32.h"
#include "launcher/launcher_logic.h"
#include "launcher_win32/window_driver.h"
#include "norta/test_paths.h"
#include "platform/files.h"
#include "platform/temp_folder.h"
#include "platform/user_paths.h"
#include "support/scoped_cookie_file.h"
#include "support/test_environment.h"

namespace norta {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace asio = boost::asio;

// A release still being uploaded to the service on `port`: its draft counts as being saved, with
// a request folder, until the upload is dropped.
class HeldUpload {
 public:
  explicit HeldUpload(std::uint16_t port) : socket_(io_) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    const std::string head =
        "POST /drafts?requestId=held HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nContent-Type: multipart/form-data; boundary=b\r\n"
        "Content-Length: 100000000\r\n\r\n";
    asio::write(socket_, asio::buffer(head + std::string(100000, 'x')));
  }
  void drop() {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
};

// Handles the window's messages until `done` holds (at most about ten seconds).
template <typename Condition>
bool pump_until(Condition done) {
  for (int i = 0; i < 1000 && !done(); ++i) {
    ConnectorWindow::pump_messages();
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// The execution state Windows keeps for this thread, read without changing it (a request
// without ES_CONTINUOUS leaves a continuous state as it is).
EXECUTION_STATE execution_state() { return ::SetThreadExecutionState(0); }

// Answers and records every message box the process shows until destroyed.
class DialogWatch {
 public:
  DialogWatch()
      : thread_([this] {
          while (!done_) {
            if (const HWND box = ::FindWindowW(L"#32770", nullptr)) {
              ++seen_;
              ::PostMessageW(box, WM_COMMAND, IDYES, 0);
            }
            std::this_thread::sleep_for(10ms);
          }
        }) {}
  ~DialogWatch() {
    done_ = true;
    thread_.join();
  }
  int seen() const { return seen_; }

 private:
  std::atomic<bool> done_{false};
  std::atomic<int> seen_{0};
  std::thread thread_;
};

class SessionEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_ = build_settings();
    settings_.port = 0;
    environment_.save("HIKOON_COOKIE_FILE");
    for (const char* name : {"TMP", "TEMP"}) environment_.set(name, path_to_utf8(temp_.path()));
  }

  // A window whose service runs and saves a draft that `upload_` holds.
  std::unique_ptr<ConnectorWindow> window_saving_a_draft() {
    auto window =
        std::make_unique<ConnectorWindow>(settings_, folder_.path() / "NortaHikoon" / "cookie.txt");
    window->show();
    ConnectorWindow::pump_messages();
    ::SetFocus(test::area_of(*window));
    test::type_text("sid=1");
    ::SendMessageW(test::part(*window, ConnectorWindow::ID_START_BUTTON), BM_CLICK, 0, 0);
    EXPECT_TRUE(window->launcher().started());
    upload_.emplace(*window->launcher().port());
    EXPECT_TRUE(pump_until([&] { return window->launcher().saving_drafts(); }));
    return window;
  }

  std::size_t request_folders() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(temp_.path()), {}));
  }

  test::ScopedEnvironment environment_;
  test::TempDir folder_;
  TempFolder temp_ = TempFolder::create("norta-session-test-");
  Settings settings_;
  std::optional<HeldUpload> upload_;
};

TEST_F(SessionEndTest, SavingHoldsTheSessionAndKeepsTheSystemAwakeUntilTheSaveEnds) {
  const auto window = window_saving_a_draft();
  const HWND hwnd = static_cast<HWND>(window->handle());
  ASSERT_TRUE(pump_until([&] { return window->keeping_system_awake(); }));
  EXPECT_EQ(execution_state() & (ES_CONTINUOUS | ES_SYSTEM_REQUIRED),
            ES_CONTINUOUS | ES_SYSTEM_REQUIRED);

  {
    DialogWatch dialogs;
    EXPECT_EQ(::SendMessageW(hwnd, WM_QUERYENDSESSION, 0, 0), FALSE);
    EXPECT_EQ(::SendMessageW(hwnd, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), FALSE);
    EXPECT_TRUE(window->holding_session());
    // Another program said no: the session goes on, and so does the draft.
    ::SendMessageW(hwnd, WM_ENDSESSION, FALSE, 0);
    EXPECT_EQ(dialogs.seen(), 0);
  }
  // wine keeps no block reason (ShutdownBlockReasonQuery is not even there), so the reason
  // itself is not read back.
  EXPECT_TRUE(::IsWindow(hwnd));
  EXPECT_EQ(request_folders(), 1u);
  // A forced end is not held: holding it would only lose the reason.
  EXPECT_EQ(::SendMessageW(hwnd, WM_QUERYENDSESSION, 0, ENDSESSION_CRITICAL), TRUE);

  upload_->drop();
  ASSERT_TRUE(pump_until([&] { return !window->keeping_system_awake(); }));
  EXPECT_FALSE(window->holding_session());
  EXPECT_EQ(execution_state() & ES_SYSTEM_REQUIRED, 0u);
  EXPECT_EQ(::SendMessageW(hwnd, WM_QUERYENDSESSION, 0, 0), TRUE);
}

TEST_F(SessionEndTest, EndingSessionAndRestartManagerCloseRemoveTheFoldersWithoutAsking) {
  struct Message {
    UINT message;
    WPARAM w;
    LPARAM l;
  };
  struct Case {
    const char* name;
    std::vector<Message> messages;
  };
  const Case cases[] = {
      {"the user logs off",
       {{WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF}, {WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF}}},
      {"the Restart Manager closes the program for an upgrade",
       {{WM_QUERYENDSESSION, 0, ENDSESSION_CLOSEAPP}, {WM_ENDSESSION, TRUE, ENDSESSION_CLOSEAPP}}},
      {"the Restart Manager's WM_CLOSE",
       {{WM_QUERYENDSESSION, 0, ENDSESSION_CLOSEAPP}, {WM_CLOSE, 0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto window = window_saving_a_draft();
    const HWND hwnd = static_cast<HWND>(window->handle());
    ASSERT_EQ(request_folders(), 1u);
    DialogWatch dialogs;
    for (const Message& m : c.messages) ::SendMessageW(hwnd, m.message, m.w, m.l);
    ConnectorWindow::pump_messages();
    EXPECT_FALSE(::IsWindow(hwnd));
    EXPECT_EQ(request_folders(), 0u);
    EXPECT_EQ(dialogs.seen(), 0);
    upload_.reset();
  }
}

// The real program, started as Windows starts it again after an upgrade (and as the user does),
// with its own "APPDATA"; its status line says whether it started the service by itself.
TEST(RestartedProgram, StartsTheServiceOnlyWhenBroughtBackWithASavedCookie) {
  struct Case {
    const char* name;
    std::wstring arguments;
    const char* saved;  // nullptr: no cookie file
    bool starts;
  };
  const Case cases[] = {
      {"brought back with a saved cookie", L" --restarted", "sid=restarted", true},
      {"started by the user", L"", "sid=restarted", false},
      {"brought back without a cookie file", L" --restarted", nullptr, false},
  };
  const fs::path program = fs::path(L"Z:" NORTA_BIN_DIR) / "norta-hikoon-connector.exe";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir appdata;
    test::ScopedEnvironment environment;
    environment.set("APPDATA", path_to_utf8(appdata.path()));
    // Its start removes left-over request folders: never those of the tests running beside it.
    for (const char* name : {"TMP", "TEMP"}) environment.set(name, path_to_utf8(appdata.path()));
    if (c.saved != nullptr)
      replace_file_atomically(appdata.path() / "NortaHikoon" / "cookie.txt", c.saved);

    std::wstring command = L"\"" + program.wstring() + L"\"" + c.arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                 nullptr, &startup, &process));
    // Its window, once shown: the status is set before.
    HWND found = nullptr;
    for (int i = 0; i < 2000 && found == nullptr; ++i) {
      struct Search {
        DWORD pid;
        HWND window;
      } search{process.dwProcessId, nullptr};
      ::EnumWindows(
          [](HWND window, LPARAM data) -> BOOL {
            auto& s = *reinterpret_cast<Search*>(data);
            DWORD pid = 0;
            ::GetWindowThreadProcessId(window, &pid);
            if (pid != s.pid || !::IsWindowVisible(window)) return TRUE;
            s.window = window;
            return FALSE;
          },
          reinterpret_cast<LPARAM>(&search));
      found = search.window;
      if (found == nullptr) ::WaitForSingleObject(process.hProcess, 10);
    }
    ASSERT_NE(found, nullptr);
    wchar_t status[512] = {};
    ::GetDlgItemTextW(found, ConnectorWindow::ID_STATUS, status, 512);
    const std::wstring shown = status;
    if (c.starts) {
      // Started without a press; another program on the machine may hold 8765, and then the
      // status names the port instead.
      EXPECT_TRUE(shown == L"已启动：返回 Norta，即可保存 Hikoon 草稿" ||
                  shown.starts_with(L"连接器"))
          << path_to_utf8(fs::path(shown));
    } else {
      EXPECT_EQ(shown, L"未启动");
    }
    ::PostMessageW(found, WM_CLOSE, 0, 0);
    EXPECT_EQ(::WaitForSingleObject(process.hProcess, 30000), WAIT_OBJECT_0);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
  }
}

}  // namespace
}  // namespace norta
