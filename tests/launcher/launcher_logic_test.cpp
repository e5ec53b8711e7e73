/*
 * Exercises the launcher's decisions without a window. Launcher::start trims the text, writes the
 * cookie file, sets HIKOON_COOKIE_FILE and only then binds the port, so a failure at one step
 * leaves the later ones undone. It returns a status line and, when the port is held, a port_check
 * function that asks the holder who it is and returns the status to show next. The table tests
 * cover pure choices: status texts, starting without a press, and handing over to a copy already
 * running. The tests change process-wide environment variables, which the fixture saves and puts
 * back.
 */
#include "launcher/launcher_logic.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>

#include "common/errors.h"
#include "common/json.h"
#include "hikoon/cookie_store.h"
#include "launcher/account_names.h"
#include "launcher/launcher_fixture.h"
#include "platform/files.h"
#include "platform/temp_folder.h"
#include "platform/user_paths.h"
#include "service/server.h"
#include "sim/hikoon_sim.h"

namespace norta {
namespace {

using test::LauncherFixture;
using test::PortHolder;
namespace fs = std::filesystem;

// Gives each test a launcher whose cookie file lies in the temporary folder and whose port, unless
// settings are passed, is chosen by the system.
class LauncherStart : public LauncherFixture {
 protected:
  fs::path cookie_file() const { return dir_ / "NortaHikoon" / "cookie.txt"; }
  // Takes the settings by value, so a test may change its own copy afterwards, for instance to
  // point a second launcher at another port.
  Launcher make_launcher(Settings settings = test_settings()) const {
    return Launcher(std::move(settings), cookie_file());
  }
  void expect_mode_answer(std::uint16_t port) const {
    const HttpResponse response = get_root(port);
    EXPECT_EQ(response.status, 200);
    // Compared as parsed JSON, so spacing in the answer does not matter.
    EXPECT_EQ(parse_json(response.body), parse_json(test::MODE_ANSWER));
  }
};

TEST_F(LauncherStart, BlankAreaAsksForCookieAndDoesNothingElse) {
  // Cleared first, so that the last check shows that a refused press does not set it.
  unset_environment("HIKOON_COOKIE_FILE");
  Launcher launcher = make_launcher();
  // No-break space U+00A0 and ideographic space U+3000 count as blank along with the ASCII ones,
  // so this text is empty once trimmed.
  EXPECT_EQ(launcher.start(" \n\t\r\n\u00a0\u3000 ").status, STATUS_EMPTY_COOKIE);
  EXPECT_EQ(launcher.start("").status, STATUS_EMPTY_COOKIE);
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
  // Only the ends are trimmed: U+2029, the paragraph separator, is cut, but U+200B is not white
  // space and stays. What remains is not checked for the form name=value.
  const Case cases[] = {
      {"blanks and line breaks around", " \r\n a=1; b=2 \t\n\n", "a=1; b=2"},
      {"no-break and ideographic spaces around", "\u00a0\u3000sid=x\u3000\u2029", "sid=x"},
      {"inner line break and no equals sign kept", "\nline one\nline 二\n", "line one\nline 二"},
      {"zero-width space is not white space", "\u200bk=v\u200b", "\u200bk=v\u200b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a new launcher but the same file, so from the second case on the press also
    // replaces an older text.
    Launcher launcher = make_launcher();
    EXPECT_EQ(launcher.start(c.area).status, STATUS_STARTED);
    EXPECT_EQ(read_cookie_file_untrimmed(cookie_file()), c.file);
  }
}

TEST_F(LauncherStart, SecondPressRewritesFileAndKeepsTheOneServer) {
  Launcher launcher = make_launcher();
  EXPECT_EQ(launcher.start("first=1").status, STATUS_STARTED);
  ASSERT_TRUE(launcher.port());
  // The settings ask for port 0, so a second server would be given a port of its own; the same
  // number after the next press shows that the first was kept.
  const std::uint16_t port = *launcher.port();
  EXPECT_EQ(get_environment("HIKOON_COOKIE_FILE"), path_to_utf8(cookie_file()));
  const auto perms = fs::status(cookie_file()).permissions();
  // The file holds a login, so no permission bit for the group or for others may be set.
  EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);

  EXPECT_EQ(launcher.start("second=2").status, STATUS_STARTED);
  EXPECT_EQ(launcher.port(), port);
  EXPECT_EQ(read_cookie_file_untrimmed(cookie_file()), "second=2");

  // An empty area later changes only the status line.
  EXPECT_EQ(launcher.start("\n").status, STATUS_EMPTY_COOKIE);
  EXPECT_EQ(read_cookie_file_untrimmed(cookie_file()), "second=2");
  EXPECT_EQ(launcher.port(), port);
  expect_mode_answer(port);
}

// A press that fails because of the port must leave the launcher able to start on a later one.
TEST_F(LauncherStart, HeldPortShowsFailureAtOnceAndLaterPressStarts) {
  PortHolder holder;
  Settings settings = test_settings();
  settings.port = holder.port();
  Launcher launcher = make_launcher(settings);
  const std::string cookie = "held=secret-value-1234";

  const StartResult result = launcher.start(cookie);
  EXPECT_EQ(result.status,
            "连接器启动失败：端口 " + std::to_string(holder.port()) + " 已被其他程序占用");
  // The status is shown on screen, so it must not repeat any part of the cookie.
  EXPECT_EQ(result.status.find("secret-value"), std::string::npos);
  EXPECT_FALSE(launcher.started());
  // The file and the variable are already in place when binding fails.
  EXPECT_EQ(read_cookie_file_untrimmed(cookie_file()), cookie);
  EXPECT_EQ(get_environment("HIKOON_COOKIE_FILE"), path_to_utf8(cookie_file()));
  // A holder that never answers is not this connector: the failure stands.
  ASSERT_TRUE(result.port_check);
  // The check runs here in the test's own thread and returns the status to show, which without an
  // answer is the one start() already gave.
  EXPECT_EQ(result.port_check(), result.status);

  holder.release();
  const StartResult again = launcher.start("held=again");
  EXPECT_EQ(again.status, STATUS_STARTED);
  // port_check is empty after a successful start, so callers test it before they call it.
  EXPECT_FALSE(again.port_check);
  EXPECT_EQ(launcher.port(), settings.port);
  EXPECT_EQ(read_cookie_file_untrimmed(cookie_file()), "held=again");
  expect_mode_answer(settings.port);
}

TEST_F(LauncherStart, PortHeldByRunningConnectorSaysItRunsAfterCheck) {
  const auto running = Server::start(test_settings());
  Settings settings = test_settings();
  settings.port = running->port();
  // Declared outside the block so that it is still there after the Launcher has been destroyed.
  std::function<std::string()> check;
  {
    Launcher launcher = make_launcher(settings);
    StartResult result = launcher.start("c=1");
    EXPECT_EQ(result.status.rfind("连接器启动失败：端口 ", 0), 0u) << result.status;
    EXPECT_FALSE(launcher.started());
    EXPECT_EQ(read_cookie_file_untrimmed(cookie_file()), "c=1");
    // Moved out of the result, which ends with this block. The check must hold its own copies of
    // what it needs and must not refer back to the Launcher.
    check = std::move(result.port_check);
  }
  // The check outlives its Launcher, as it may on a pool thread.
  ASSERT_TRUE(check);
  // The holder's answer turns the failure into the news that a connector already runs on that
  // port.
  EXPECT_EQ(check(), "连接器已在运行（端口 " + std::to_string(running->port()) + "）");
}

// Another user's connector refuses this user's requests; its answer, not a guess about the
// holder, makes the window name it.
TEST_F(LauncherStart, PortHeldByAnotherUsersConnectorSaysSo) {
  // A real server whose handler refuses every request the way a connector does for another user,
  // so no second account is needed.
  const auto others = Server::start(test_settings(), [](const Request&) {
    return Response{403, refusal_body(OTHER_USER_REFUSED)};
  });
  Settings settings = test_settings();
  settings.port = others->port();
  Launcher launcher = make_launcher(settings);
  const StartResult result = launcher.start("c=1");
  EXPECT_FALSE(launcher.started());
  ASSERT_TRUE(result.port_check);
  EXPECT_EQ(result.port_check(), "连接器启动失败：端口 " + std::to_string(others->port()) +
                                     " 已被另一位用户的连接器占用");

  // Any other refusal is some other program's.
  const auto stranger = Server::start(test_settings(), [](const Request&) {
    return Response{403, refusal_body("不接受来自此网页来源的请求")};
  });
  settings.port = stranger->port();
  Launcher second = make_launcher(settings);
  const StartResult other = second.start("c=1");
  ASSERT_TRUE(other.port_check);
  // The holder was not recognised, so the check returns the first failure unchanged.
  EXPECT_EQ(other.port_check(), other.status);
}

TEST_F(LauncherStart, ClearingTheSavedCookieDeletesOnlyItsFile) {
  Launcher launcher = make_launcher(test_settings());
  ASSERT_EQ(launcher.start("sid=1").status, STATUS_STARTED);
  const fs::path file = launcher.cookie_file();
  // A neighbour in the same folder, to show that clearing removes the one file and not the folder.
  replace_file_atomically(file.parent_path() / "other.txt", "kept");
  EXPECT_EQ(launcher.clear_saved_cookie(), STATUS_COOKIE_CLEARED);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(fs::exists(file.parent_path() / "other.txt"));
  // With the file gone there is no saved text, which is nullopt and not an empty string.
  EXPECT_EQ(launcher.initial_text(), std::nullopt);
  // Nothing left to clear is no failure.
  EXPECT_EQ(launcher.clear_saved_cookie(), STATUS_COOKIE_CLEARED);
  // A folder that holds files in the file's place is not deleted.
  replace_file_atomically(file / "inside.txt", "x");
  // The line above made a folder at the cookie file's path with a file in it. Clearing must report
  // a failure and leave the content alone.
  const std::string failure = launcher.clear_saved_cookie();
  EXPECT_TRUE(failure.starts_with("Cookie 清除失败：")) << failure;
  EXPECT_TRUE(fs::exists(file / "inside.txt"));
}

TEST(StartsWithoutPress, OnlyWhenWindowsBroughtTheProgramBackWithASavedCookie) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::optional<std::string> saved;
    bool starts;
  };
  // Both conditions have to hold. The argument must match as a whole, in any position, so
  // "--restarted=1" does not count; the saved text must have more than white space, since a press
  // with a blank one would only ask for a cookie.
  const Case cases[] = {
      {"brought back with a cookie", {"--restarted"}, "sid=1", true},
      {"among other arguments", {"-x", "--restarted"}, "\r\nsid=1 ", true},
      {"started by the user", {}, "sid=1", false},
      {"an argument that only looks like it", {"--restarted=1", "restarted"}, "sid=1", false},
      {"brought back without a cookie file", {"--restarted"}, std::nullopt, false},
      {"brought back with a blank cookie", {"--restarted"}, " \r\n\u3000", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(starts_without_press(c.arguments, c.saved), c.starts) << c.name;
  }
}

TEST(HeldPortStatus, TrustsAConnectorAnswerOnlyFromThisUsersListener) {
  const std::string failure = "连接器启动失败：端口 8765 已被其他程序占用";
  // The wording for another account comes from the program, so the expected texts are built from
  // it and not spelled out here.
  const std::string other = std::string(other_account_name());
  struct Case {
    const char* name;
    PortAnswer answer;
    ListenerUser listener;
    std::string status;
  };
  // An answer like the connector's counts only if the listener is this user's or its owner cannot
  // be told. From another user's program it turns into a warning not to save drafts. An
  // unrecognised answer keeps the failure text passed in, whoever the listener belongs to.
  const Case cases[] = {
      {"this user's connector", PortAnswer::connector, ListenerUser::current,
       "连接器已在运行（端口 8765）"},
      {"a table without owners", PortAnswer::connector, ListenerUser::unknown,
       "连接器已在运行（端口 8765）"},
      {"another user's program answering like the connector", PortAnswer::connector,
       ListenerUser::other,
       "连接器启动失败：端口 8765 被" + other +
           "的程序占用。在它退出之前，请不要使用 Norta 网页保存草稿"},
      {"another user's connector refusing us", PortAnswer::other_users_connector,
       ListenerUser::other, "连接器启动失败：端口 8765 已被" + other + "的连接器占用"},
      {"an unknown program of this user", PortAnswer::other, ListenerUser::current, failure},
      {"an unknown program of another user", PortAnswer::other, ListenerUser::other, failure},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(held_port_status(c.answer, c.listener, 8765, failure), c.status) << c.name;
  }
}

// Each connection the service refuses as another user's shows in the status line once, with why
// and how many there have been; refusals from before the window came do not show.
TEST_F(LauncherStart, ShowsEachRefusedConnectionOnceWithItsReason) {
  note_peer_refusal(PeerRefusal::kNoOwner);  // before the window: not shown
  Launcher launcher = make_launcher();
  EXPECT_EQ(launcher.new_refusal_status(), std::nullopt);
  // The count belongs to the whole process and other tests may have raised it, so the expected
  // total is worked out from its present value.
  const std::uint64_t before = last_peer_refusal().count;
  note_peer_refusal(PeerRefusal::kOwnerChanged);
  note_peer_refusal(PeerRefusal::kOtherUser);
  // Two refusals between two calls give one line with the latest reason and the running total:
  // with 1 before, it names kOtherUser and says 3.
  EXPECT_EQ(launcher.new_refusal_status(), refusal_status(PeerRefusal::kOtherUser, before + 2));
  // Asking has marked the refusals as shown, so a second call has nothing new.
  EXPECT_EQ(launcher.new_refusal_status(), std::nullopt);

  struct Case {
    PeerRefusal why;
    std::string_view reason;
  };
  // One row for each reason with its own wording; the count is fixed at 3 because only the reason
  // varies here.
  const Case cases[] = {
      {PeerRefusal::kOtherUser, "发起连接的程序属于本机的另一位用户"},
      {PeerRefusal::kNoOwner, "系统连接表中找不到发起连接的程序"},
      {PeerRefusal::kOwnerChanged, "发起连接的程序在核对期间已退出或更换"},
      {PeerRefusal::kOwnerUnreadable, "无法确认发起连接的程序属于哪位用户"},
      {PeerRefusal::kTableUnreadable, "无法读取系统的连接表"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal_status(c.why, 3),
              "已拒绝一个连接：" + std::string(c.reason) +
                  "（共 3 次）。如果这是你自己的浏览器，请重新启动浏览器后再试。");
  }
}

TEST_F(LauncherStart, EndingOverARunningDraftRemovesItsFolder) {
  // Comes before the launcher, so the simulator that holds the draft is still there when the
  // launcher is destroyed.
  test::HeldDraft draft;
  Launcher launcher = make_launcher(draft.settings());
  EXPECT_FALSE(launcher.saving_drafts());
  launcher.end_drafts();  // harmless before the service runs
  ASSERT_EQ(launcher.start(sim::DEMO_COOKIE).status, STATUS_STARTED);
  // A running service alone is not a draft being saved; the answer changes only once a job has
  // been accepted.
  EXPECT_FALSE(launcher.saving_drafts());

  // Returns true only when the job is held inside the create call, so the next checks do not race
  // with its start.
  ASSERT_TRUE(draft.post_job(*launcher.port()));
  EXPECT_TRUE(launcher.saving_drafts());
  ASSERT_EQ(draft.request_folders().size(), 1u);
  // Must have stopped the job and removed its folder by the time it returns, as the next line
  // looks at once.
  launcher.end_drafts();
  EXPECT_TRUE(draft.request_folders().empty());
}

TEST_F(LauncherFixture, FirstCopyRemovesTheFoldersACrashLeftButNoneInUse) {
  test::ScopedEnvironment environment;
  // Points both places at this test's folder, so that the claim sees only the folders made here
  // and not those of programs really running.
  for (const char* name : {"TMPDIR", "XDG_RUNTIME_DIR"}) environment.set(name, path_to_utf8(dir_));
  const std::string prefix = "norta-crashed-";
  // Makes a folder as a crash would leave it: the files are there, but no TempFolder owns it any
  // more.
  const auto left_behind = [&] {
    const fs::path kept = TempFolder::create(prefix).leave_behind();
    replace_file_atomically(kept / "a.wav", "RIFF");
    return kept;
  };
  const fs::path crashed = left_behind();
  // A request of a copy that runs in another session, where it took a lock of its own.
  TempFolder live = TempFolder::create(prefix);
  replace_file_atomically(live.path() / "0.wav", "RIFF");
  // The temporary folder's own name is part of the lock's name, so test runs side by side do not
  // meet on one lock.
  const std::string name = "norta-claim-test-" + path_to_utf8(dir_.filename());
  // The first claim finds no other copy, so it may clear the folders with this prefix, but only
  // those that are no longer in use.
  const InstanceLock first = claim_instance(name, prefix);
  EXPECT_TRUE(first.started_alone());
  EXPECT_FALSE(fs::exists(crashed));
  EXPECT_TRUE(fs::exists(live.path() / "0.wav"));

  // A second copy finds the first running and leaves the first's folders alone.
  const fs::path owned = left_behind();
  // `first` is still held here, so this claim must report that it is not alone, even within one
  // process.
  const InstanceLock second = claim_instance(name, prefix);
  EXPECT_FALSE(second.started_alone());
  EXPECT_TRUE(fs::exists(owned));
  // The name is new for each run, so its lock file would otherwise stay behind.
  fs::remove(path_from_utf8(InstanceLock::place(name)));
}

TEST(StartAction, HandsOverOnlyToACopyKnownToRunWhoseWindowTheViewReaches) {
  struct Case {
    std::string_view name;
    OtherCopies others;
    bool view_can_hand_over;
    StartAction action;
  };
  // Handing over needs both a copy known to run and a view that can reach its window. In the other
  // cases this copy opens its own window, since ending without one would leave the user with
  // nothing.
  const Case cases[] = {
      {"alone", OtherCopies::none, true, StartAction::open_window},
      {"lock refused", OtherCopies::unknown, true, StartAction::open_window},
      {"another runs", OtherCopies::running, true, StartAction::hand_over_and_end},
      {"another runs, view cannot reach it", OtherCopies::running, false, StartAction::open_window},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(start_action(c.others, c.view_can_hand_over), c.action) << c.name;
  }
}

TEST(ListenFailureStatus, NamesThePortAndWhyInChinese) {
  struct Case {
    const char* name;
    std::error_code code;
    std::string status;
  };
  // The first two causes have wording of their own; others quote the system's message. That text
  // differs between platforms, so the expected status asks the error code for it.
  const Case cases[] = {
      {"taken", std::make_error_code(std::errc::address_in_use),
       "连接器启动失败：端口 8765 已被其他程序占用"},
      {"privileged", std::make_error_code(std::errc::permission_denied),
       "连接器启动失败：端口 8765 需要管理员权限"},
      {"other", std::make_error_code(std::errc::address_not_available),
       "连接器启动失败：端口 8765 不可用（" +
           std::make_error_code(std::errc::address_not_available).message() + "）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(listen_failure_status(8765, c.code), c.status);
  }
}

TEST_F(LauncherStart, UnwritableFolderShowsSaveFailureWithoutCookie) {
  // A plain file stands where a folder is needed, so the save fails whatever rights the test runs
  // with.
  const fs::path blocker = dir_ / "not-a-folder";
  std::ofstream(blocker) << "x";
  unset_environment("HIKOON_COOKIE_FILE");
  Launcher launcher(test_settings(), blocker / "NortaHikoon" / "cookie.txt");
  const std::string cookie = "session=very-secret-cookie";

  const StartResult result = launcher.start(cookie);
  const std::string& status = result.status;
  // The save failed before the port was tried, so there is no holder to ask about.
  EXPECT_FALSE(result.port_check);
  EXPECT_EQ(status.rfind("Cookie 保存失败：", 0), 0u) << status;
  // Some reason has to follow the fixed beginning of the text.
  EXPECT_GT(status.size(), std::string("Cookie 保存失败：").size());
  EXPECT_EQ(status.find("very-secret"), std::string::npos);
  EXPECT_FALSE(launcher.started());
  // The variable is set only after a successful save, so it does not name a file that was not
  // written.
  EXPECT_EQ(get_environment("HIKOON_COOKIE_FILE"), std::nullopt);
}

TEST_F(LauncherStart, ExistingFileIsShownUntrimmed) {
  Launcher launcher = make_launcher();
  // Before the first save there is no text at all, which is told apart from an empty one.
  EXPECT_EQ(launcher.initial_text(), std::nullopt);
  write_cookie_file(cookie_file(), "  x=1\n");
  EXPECT_EQ(launcher.initial_text(), "  x=1\n");
  // A folder in the file's place leaves the area empty.
  Launcher blocked(test_settings(), dir_);
  EXPECT_EQ(blocked.initial_text(), std::nullopt);
}

TEST_F(LauncherFixture, CookieFileLivesUnderAppDataElseHome) {
  // With APPDATA set, the home folder is not consulted.
  set_environment("APPDATA", path_to_utf8(dir_ / "roaming"));
  EXPECT_EQ(launcher_cookie_location().path, dir_ / "roaming" / "NortaHikoon" / "cookie.txt");

  set_environment(HOME_VARIABLE, path_to_utf8(dir_ / "home"));
  unset_environment("APPDATA");
  EXPECT_EQ(launcher_cookie_location().path, dir_ / "home" / "NortaHikoon" / "cookie.txt");
  // An empty APPDATA counts as unset; taken as it stands, it would give a relative path.
  set_environment("APPDATA", "");
  EXPECT_EQ(launcher_cookie_location().path, dir_ / "home" / "NortaHikoon" / "cookie.txt");
  EXPECT_EQ(launcher_cookie_location().problem, "");
}

TEST_F(LauncherFixture, NoAppDataAndNoHomeLeavesLauncherUsable) {
  unset_environment("APPDATA");
  unset_environment("HIKOON_COOKIE_FILE");
  // The home lookup is passed in as a function, so its failure can be brought about on any
  // machine. The exception is caught inside and comes back as a problem text with an empty path.
  const CookieFileLocation location = launcher_cookie_location(
      []() -> fs::path { throw std::runtime_error("cannot find the home directory"); });
  EXPECT_EQ(location.path, fs::path());
  EXPECT_EQ(location.problem, STATUS_NO_COOKIE_PLACE);

  // The launcher can still be built without a place for the cookie, and shows the problem as its
  // first status.
  Launcher launcher(test_settings(), location);
  EXPECT_EQ(launcher.initial_status(), STATUS_NO_COOKIE_PLACE);
  EXPECT_EQ(launcher.initial_text(), std::nullopt);
  // A press repeats the problem and stops before it writes, sets the variable or binds.
  const StartResult result = launcher.start("sid=1");
  EXPECT_EQ(result.status, STATUS_NO_COOKIE_PLACE);
  EXPECT_FALSE(result.port_check);
  EXPECT_FALSE(launcher.started());
  EXPECT_EQ(get_environment("HIKOON_COOKIE_FILE"), std::nullopt);
}

TEST_F(LauncherStart, WithoutAppDataPressWritesIntoHome) {
  // Home is the temporary folder, so the press does not write into the real one.
  set_environment(HOME_VARIABLE, path_to_utf8(dir_));
  unset_environment("APPDATA");
  Launcher launcher(test_settings(), launcher_cookie_location());
  EXPECT_EQ(launcher.start("home=1").status, STATUS_STARTED);
  EXPECT_EQ(read_cookie_file_untrimmed(dir_ / "NortaHikoon" / "cookie.txt"), "home=1");
}

}  // namespace
}  // namespace norta
