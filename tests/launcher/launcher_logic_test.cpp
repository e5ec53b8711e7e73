#include "launcher/launcher_logic.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/json.h"
#include "hikoon/cookie_store.h"
#include "launcher/launcher_fixture.h"
#include "platform/user_paths.h"
#include "service/server.h"

namespace norta {
namespace {

using testing_launcher::LauncherFixture;
namespace fs = std::filesystem;

class LauncherStart : public LauncherFixture {
 protected:
  fs::path cookie_file() const { return dir_ / "NortaHikoon" / "cookie.txt"; }
  Launcher make_launcher(Settings settings = test_settings()) const {
    return Launcher(std::move(settings), cookie_file());
  }
  void expect_mode_answer(std::uint16_t port) const {
    const HttpResponse response = get_root(port);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(parse_json(response.body), parse_json(testing_launcher::MODE_ANSWER));
  }
};

// A listener on an ephemeral loopback port that never answers, standing in for another program.
class PortHolder {
 public:
  PortHolder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot hold a loopback port";
    }
    port_ = ntohs(address.sin_port);
  }
  ~PortHolder() { release(); }
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;

  std::uint16_t port() const { return port_; }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST_F(LauncherStart, BlankAreaAsksForCookieAndDoesNothingElse) {
  unset_environment("HIKOON_COOKIE_FILE");
  Launcher launcher = make_launcher();
  EXPECT_EQ(launcher.start(" \n\t\r\n\u00a0\u3000 "), STATUS_EMPTY_COOKIE);
  EXPECT_EQ(launcher.start(""), STATUS_EMPTY_COOKIE);
  EXPECT_FALSE(fs::exists(cookie_file()));
  EXPECT_FALSE(launcher.started());
  EXPECT_EQ(get_environment("HIKOON_COOKIE_FILE"), std::nullopt);
}

TEST_F(LauncherStart, WritesTrimmedTextUnchangedInside) {
  struct Case {
    const char* name;
    const char* area;
    const char* file;
  };
  const Case cases[] = {
      {"blanks and line breaks around", " \r\n a=1; b=2 \t\n\n", "a=1; b=2"},
      {"no-break and ideographic spaces around", "\u00a0\u3000sid=x\u3000\u2029", "sid=x"},
      {"inner line break and no equals sign kept", "\nline one\nline 二\n", "line one\nline 二"},
      {"zero-width space is not white space", "\u200bk=v\u200b", "\u200bk=v\u200b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Launcher launcher = make_launcher();
    EXPECT_EQ(launcher.start(c.area), STATUS_STARTED);
    EXPECT_EQ(read_cookie_file_untrimmed(cookie_file()), c.file);
  }
}

TEST_F(LauncherStart, SecondPressRewritesFileAndKeepsTheOneServer) {
  Launcher launcher = make_launcher();
  EXPECT_EQ(launcher.start("first=1"), STATUS_STARTED);
  ASSERT_TRUE(launcher.port());
  const std::uint16_t port = *launcher.port();
  EXPECT_EQ(get_environment("HIKOON_COOKIE_FILE"), cookie_file().string());
  const auto perms = fs::status(cookie_file()).permissions();
  EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);

  EXPECT_EQ(launcher.start("second=2"), STATUS_STARTED);
  EXPECT_EQ(launcher.port(), port);
  EXPECT_EQ(read_cookie_file_untrimmed(cookie_file()), "second=2");

  // An empty area later changes only the status line.
  EXPECT_EQ(launcher.start("\n"), STATUS_EMPTY_COOKIE);
  EXPECT_EQ(read_cookie_file_untrimmed(cookie_file()), "second=2");
  EXPECT_EQ(launcher.port(), port);
  expect_mode_answer(port);
}

TEST_F(LauncherStart, HeldPortShowsFailureAndLaterPressStarts) {
  PortHolder holder;
  Settings settings = test_settings();
  settings.port = holder.port();
  Launcher launcher = make_launcher(settings);
  const std::string cookie = "held=secret-value-1234";

  const std::string status = launcher.start(cookie);
  const std::string expected_start =
      "连接器启动失败：端口 " + std::to_string(holder.port()) + " 已被占用或不可用（";
  EXPECT_EQ(status.rfind(expected_start, 0), 0u) << status;
  EXPECT_TRUE(status.ends_with("）")) << status;
  EXPECT_EQ(status.find("secret-value"), std::string::npos);
  EXPECT_FALSE(launcher.started());
  // The file and the variable are already in place when binding fails.
  EXPECT_EQ(read_cookie_file_untrimmed(cookie_file()), cookie);
  EXPECT_EQ(get_environment("HIKOON_COOKIE_FILE"), cookie_file().string());

  holder.release();
  EXPECT_EQ(launcher.start("held=again"), STATUS_STARTED);
  EXPECT_EQ(launcher.port(), settings.port);
  EXPECT_EQ(read_cookie_file_untrimmed(cookie_file()), "held=again");
  expect_mode_answer(settings.port);
}

TEST_F(LauncherStart, PortHeldByRunningConnectorSaysItRuns) {
  const auto running = Server::start(test_settings());
  Settings settings = test_settings();
  settings.port = running->port();
  Launcher launcher = make_launcher(settings);

  EXPECT_EQ(launcher.start("c=1"),
            "连接器已在运行（端口 " + std::to_string(running->port()) + "）");
  EXPECT_FALSE(launcher.started());
  EXPECT_EQ(read_cookie_file_untrimmed(cookie_file()), "c=1");
}

TEST_F(LauncherStart, UnwritableFolderShowsSaveFailureWithoutCookie) {
  const fs::path blocker = dir_ / "not-a-folder";
  std::ofstream(blocker) << "x";
  unset_environment("HIKOON_COOKIE_FILE");
  Launcher launcher(test_settings(), blocker / "NortaHikoon" / "cookie.txt");
  const std::string cookie = "session=very-secret-cookie";

  const std::string status = launcher.start(cookie);
  EXPECT_EQ(status.rfind("Cookie 保存失败：", 0), 0u) << status;
  EXPECT_GT(status.size(), std::string("Cookie 保存失败：").size());
  EXPECT_EQ(status.find("very-secret"), std::string::npos);
  EXPECT_FALSE(launcher.started());
  EXPECT_EQ(get_environment("HIKOON_COOKIE_FILE"), std::nullopt);
}

TEST_F(LauncherStart, ExistingFileIsShownUntrimmed) {
  Launcher launcher = make_launcher();
  EXPECT_EQ(launcher.initial_text(), std::nullopt);
  write_cookie_file(cookie_file(), "  x=1\n");
  EXPECT_EQ(launcher.initial_text(), "  x=1\n");
  // A folder in the file's place leaves the area empty.
  Launcher blocked(test_settings(), dir_);
  EXPECT_EQ(blocked.initial_text(), std::nullopt);
}

TEST_F(LauncherFixture, CookieFileLivesUnderAppDataElseHome) {
  set_environment("APPDATA", (dir_ / "roaming").string());
  EXPECT_EQ(launcher_cookie_file(), dir_ / "roaming" / "NortaHikoon" / "cookie.txt");

  set_environment("HOME", (dir_ / "home").string());
  unset_environment("APPDATA");
  EXPECT_EQ(launcher_cookie_file(), dir_ / "home" / "NortaHikoon" / "cookie.txt");
  set_environment("APPDATA", "");
  EXPECT_EQ(launcher_cookie_file(), dir_ / "home" / "NortaHikoon" / "cookie.txt");
}

TEST_F(LauncherStart, WithoutAppDataPressWritesIntoHome) {
  set_environment("HOME", dir_.string());
  unset_environment("APPDATA");
  Launcher launcher(test_settings(), launcher_cookie_file());
  EXPECT_EQ(launcher.start("home=1"), STATUS_STARTED);
  EXPECT_EQ(read_cookie_file_untrimmed(dir_ / "NortaHikoon" / "cookie.txt"), "home=1");
}

}  // namespace
}  // namespace norta
