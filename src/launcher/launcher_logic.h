// What the launcher window's button does, without the window toolkit.
//
// A Launcher belongs to the window's thread: start() sets the process environment and is not safe
// to call from two threads at once. It owns the loopback server from the first successful start
// until it is destroyed; the program ends with the server still running (see the entry file).
//
//   Launcher launcher(build_settings(), launcher_cookie_location());
//   StartResult result = launcher.start(area_text);
//   show(result.status);
//   if (result.port_check) run_elsewhere([check = result.port_check] { return check(); });
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/settings.h"
#include "platform/instance_lock.h"
#include "platform/peer_user.h"
#include "service/route_context.h"
#include "service/server.h"

namespace norta {

inline constexpr std::string_view STATUS_NOT_STARTED = "未启动";
inline constexpr std::string_view STATUS_EMPTY_COOKIE = "请粘贴 Hikoon Cookie";
inline constexpr std::string_view STATUS_STARTED = "已启动：返回 Norta，即可保存 Hikoon 草稿";
// Shown from the start, and at every press, when neither "APPDATA" nor a home directory is known.
inline constexpr std::string_view STATUS_NO_COOKIE_PLACE =
    "无法确定 Cookie 保存位置：未设置 APPDATA，也找不到当前用户的主目录";

// Asked when the window is closed while a draft is being saved.
inline constexpr std::string_view CONFIRM_CLOSE_WHILE_SAVING = "正在保存草稿，确定退出？";

// The cookie area's context menu entry that forgets the saved cookie, its question and outcome.
inline constexpr std::string_view CLEAR_SAVED_COOKIE = "清除已保存的 Cookie";
inline constexpr std::string_view CONFIRM_CLEAR_COOKIE =
    "确定清除已保存的 Cookie？清除后需要重新粘贴 Cookie 才能保存草稿。";
inline constexpr std::string_view STATUS_COOKIE_CLEARED = "已清除保存的 Cookie";

// The name the copies of the program of one user know each other by (see InstanceLock); it is
// no request folder's name.
inline constexpr std::string_view INSTANCE_NAME = "norta-connector-instance";

// The argument Windows starts the program with when it brings it back after an upgrade or a
// restart of the machine (the program registers it for that restart).
inline constexpr std::string_view RESTARTED_ARGUMENT = "--restarted";

// True when the program starts the service by itself, without a press: only when Windows brought
// it back (RESTARTED_ARGUMENT among `arguments`, the program's name excluded) and a saved cookie
// that is not blank shows in the area (`saved_text`, as Launcher::initial_text gives it). Any
// other start waits for the button.
bool starts_without_press(const std::vector<std::string>& arguments,
                          const std::optional<std::string>& saved_text);

// What GET "/" of this connector's service answers, so a second copy can recognise the first.
inline constexpr std::string_view CONNECTOR_MODE = "new-issue-draft-only-v9-login-sync";

// Where the launcher keeps the cookie: a file, or the reason it has none.
struct CookieFileLocation {
  // A known place; implicit, so a path serves where a location is asked for.
  CookieFileLocation(std::filesystem::path file) : path(std::move(file)) {}
  // No place: `why` is the status the window shows.
  static CookieFileLocation unknown(std::string why);

  std::filesystem::path path;  // empty when there is no place
  std::string problem;         // set when `path` is empty
};

// "APPDATA"/NortaHikoon/cookie.txt, or `home()` in place of "APPDATA" when that is unset or
// empty. Made absolute, so the service finds the same file whatever its working folder. When
// `home()` throws as well, the location is unknown with STATUS_NO_COOKIE_PLACE. Never throws.
CookieFileLocation launcher_cookie_location(const std::function<std::filesystem::path()>& home);
// The same with the platform's home directory.
CookieFileLocation launcher_cookie_location();

// Takes the user's instance lock at the program's start. When no other copy of the program of
// this user runs, in any session, the request folders (`folder_prefix`*) that a crash or power
// loss left in the temporary location are removed first, and the temporary files a cookie write
// left beside the launcher's cookie file. Throws what InstanceLock throws.
//
//   InstanceLock instance = claim_instance();
//   if (!instance.started_alone()) { /* another copy of this user runs */ }
InstanceLock claim_instance(std::string_view name = INSTANCE_NAME,
                            std::string_view folder_prefix = DRAFT_FOLDER_PREFIX);

// What is known of other copies at the program's start.
enum class OtherCopies {
  unknown,  // the system refused the instance lock
  none,     // this copy started alone (and has cleaned up)
  running,  // another copy of this user runs
};

// What a copy does at its start: opens its window, or hands over to the copy that runs (brings
// its window forward) and ends. It hands over only when another copy is known to run and the view
// can reach that copy's window; otherwise its window opens, and a press finds the port taken and
// says that the connector already runs.
enum class StartAction { open_window, hand_over_and_end };
StartAction start_action(OtherCopies others, bool view_can_hand_over);

// claim_instance() for the program's entry: never throws. Keep `lock` for the life of the
// process.
//
//   ProgramStart start = claim_program_start();
//   if (start_action(start.others, true) == StartAction::hand_over_and_end) return 0;
struct ProgramStart {
  std::optional<InstanceLock> lock;  // empty when the system refused it
  OtherCopies others = OtherCopies::unknown;
};
ProgramStart claim_program_start();

// The status when the service cannot listen on `port`: its own text for a port another program
// holds and for one the system reserves or refuses, else the system's description (UTF-8).
std::string listen_failure_status(std::uint16_t port, const std::error_code& code);

// What answered GET "/" on a port the service could not bind.
enum class PortAnswer {
  connector,              // the mode answer of this connector
  other_users_connector,  // this connector run by another user of the machine, refusing us
  other,                  // anything else, or nothing
};

// The status once the holder of a port the service could not bind is known. A mode answer counts
// as this user's connector only when the listening socket is this user's (or the system cannot
// tell users apart): any other program can answer like the connector and would then receive the
// drafts the web page sends. `failure` stands when nothing is recognised.
std::string held_port_status(PortAnswer answer, ListenerUser listener, std::uint16_t port,
                             std::string failure);

// The status line after the service has refused a connection as another user's: why, and how
// many refusals there have been since the program started (`count`, at least 1).
std::string refusal_status(PeerRefusal why, std::uint64_t count);

// What a press of the button shows.
struct StartResult {
  std::string status;  // to show at once
  // Set when the port could not be bound: asks what holds the port whether it is this connector
  // (a GET "/" on the loopback port; up to about two seconds) and returns the status to show
  // then. It holds copies of what it needs, touches neither the Launcher nor the environment,
  // never throws, and may run on any thread, so the window need not wait for it.
  std::function<std::string()> port_check;
};

class Launcher {
 public:
  Launcher(Settings settings, CookieFileLocation location);

  const std::filesystem::path& cookie_file() const { return location_.path; }

  // The status line before the first press: STATUS_NOT_STARTED, or why nothing can be saved.
  std::string initial_status() const;

  // The cookie file's text as the cookie area shows it at start (not trimmed), or nullopt when
  // there is no file or it cannot be read.
  std::optional<std::string> initial_text() const;

  // Runs the button: saves the trimmed text, points HIKOON_COOKIE_FILE at the file and starts
  // the service once. Failure texts never hold the cookie.
  StartResult start(std::string_view area_text);

  // Deletes the saved cookie file (the user asked, after a confirmation); the view then empties
  // the area. A service already running keeps pointing at the file and finds no cookie there.
  // Returns the status to show: STATUS_COOKIE_CLEARED (also when there was no file), or why the
  // file could not be deleted. Never throws.
  std::string clear_saved_cookie();

  bool started() const { return server_ != nullptr; }
  // The port the service listens on, once started.
  std::optional<std::uint16_t> port() const;

  // True while the service saves a draft (a job, or a request answered on its thread): closing
  // the window then asks CONFIRM_CLOSE_WHILE_SAVING first.
  bool saving_drafts() const;
  // The status to show when the service has refused a connection as another user's since the
  // last call (refusal_status), else nullopt: each refusal shows once. The window asks now and
  // then once the service runs.
  std::optional<std::string> new_refusal_status();

  // The user ends the program over the drafts being saved: no new draft starts, and the request
  // folders of those running are removed. Call just before the process ends.
  void end_drafts() noexcept;

 private:
  Settings settings_;
  CookieFileLocation location_;
  std::shared_ptr<RouteContext> context_;
  std::unique_ptr<Server> server_;
  // Refusals of this process that the window has been told of (or that came before it).
  std::uint64_t refusals_seen_ = last_peer_refusal().count;
};

}  // namespace norta
