/*
 * Backs the launcher window's button: saves the pasted cookie to a file, starts the loopback
 * service once, and words the status line for each outcome. An empty `location_.path` means there
 * is nowhere to save, so the methods that touch the file test it first. When the port cannot be
 * bound, start() returns its failure text at once with a closure that asks the port what answers
 * there, looks up whose socket is listening, and picks a better text. At program start,
 * claim_program_start() takes the instance lock and start_action() turns the result into opening a
 * window or handing over.
 */
#include "launcher/launcher_logic.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <exception>
#include <system_error>
#include <utility>

#include "common/json.h"
#include "common/secrets.h"
#include "common/text.h"
#include "hikoon/cookie_store.h"
#include "launcher/account_names.h"
#include "platform/error_text.h"
#include "platform/files.h"
#include "platform/http_client.h"
#include "platform/listen_failure.h"
#include "platform/temp_folder.h"
#include "platform/user_paths.h"

namespace norta {
namespace {

using namespace std::chrono_literals;

// Long enough for a local service to answer, short enough not to freeze the window for long.
constexpr std::chrono::milliseconds PROBE_TIMEOUT = 1000ms;

std::string host_for_url(const std::string& host) {
  return host.find(':') == std::string::npos ? host : "[" + host + "]";
}

// Sorts the holder of the port by status, then by the JSON body. Both 200 and 403 are read,
// because a connector of another user refuses with 403 and its own message. A timeout, a refused
// connection or a body that is not JSON ends in the catch as `other`, so the caller needs no error
// path.
PortAnswer port_answer(const Settings& settings) {
  try {
    HttpClientOptions options;
    options.max_redirects = 0;
    options.connect_timeout = PROBE_TIMEOUT;
    auto client = make_http_client(options);
    HttpRequest request;
    request.url =
        "http://" + host_for_url(settings.listen_host) + ":" + std::to_string(settings.port) + "/";
    request.timeout = PROBE_TIMEOUT;
    const HttpResponse response = client->perform(request);
    if (response.status != 200 && response.status != 403) return PortAnswer::other;
    const Json body = parse_json(response.body);
    const Json* ok = find_member(body, "ok");
    if (ok == nullptr || !ok->is_boolean()) return PortAnswer::other;
    if (response.status == 403) {
      const Json* message = find_member(body, "message");
      return !ok->get<bool>() && message != nullptr && message->is_string() &&
                     message->get<std::string>() == OTHER_USER_REFUSED
                 ? PortAnswer::other_users_connector
                 : PortAnswer::other;
    }
    const Json* mode = find_member(body, "mode");
    return ok->get<bool>() && mode != nullptr && mode->is_string() &&
                   mode->get<std::string>() == CONNECTOR_MODE
               ? PortAnswer::connector
               : PortAnswer::other;
  } catch (const std::exception&) {
    return PortAnswer::other;
  }
}

// The service's listening address as the connection tables name it.
TcpEndpoint listen_endpoint(const Settings& settings) {
  // make_address() reads literals only, so a host name such as "localhost" returns here with just
  // the port filled in.
  TcpEndpoint endpoint;
  endpoint.port = settings.port;
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address(settings.listen_host, error);
  if (error) return endpoint;
  if (address.is_v6()) {
    endpoint.v6 = true;
    const auto bytes = address.to_v6().to_bytes();
    std::copy(bytes.begin(), bytes.end(), endpoint.address.begin());
  } else {
    const auto bytes = address.to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), endpoint.address.begin());
  }
  return endpoint;
}

}  // namespace

bool starts_without_press(const std::vector<std::string>& arguments,
                          const std::optional<std::string>& saved_text) {
  return std::find(arguments.begin(), arguments.end(), RESTARTED_ARGUMENT) != arguments.end() &&
         saved_text && !trim(*saved_text).empty();
}

std::string held_port_status(PortAnswer answer, ListenerUser listener, std::uint16_t port,
                             std::string failure) {
  const std::string at_port = "端口 " + std::to_string(port);
  switch (answer) {
    case PortAnswer::connector:
      // Compares against `other` rather than for this user, so a listener whose user could not be
      // told still counts as the running connector.
      if (listener != ListenerUser::other) return "连接器已在运行（" + at_port + "）";
      return "连接器启动失败：" + at_port + " 被" + std::string(other_account_name()) +
             "的程序占用。在它退出之前，请不要使用 Norta 网页保存草稿";
    case PortAnswer::other_users_connector:
      return "连接器启动失败：" + at_port + " 已被" + std::string(other_account_name()) +
             "的连接器占用";
    case PortAnswer::other:
      break;
  }
  return failure;
}

// The first copy's cleanup removes folders by this prefix, so the instance name must not match it.
static_assert(!INSTANCE_NAME.starts_with(DRAFT_FOLDER_PREFIX),
              "the instance lock is no request folder");

// The cleanup is handed to the lock as a callback instead of running here, because it may only run
// once this copy is known to be alone; otherwise it could delete folders another copy is using.
// The lambda captures the view, not the characters, so the prefix text must outlive the callback.
InstanceLock claim_instance(std::string_view name, std::string_view folder_prefix) {
  return InstanceLock(name, [folder_prefix] {
    remove_stale_temp_folders(folder_prefix);
    remove_stale_replacement_files(launcher_cookie_location().path);  // a cookie write's residue
  });
}

// `unknown` opens a window too: ending on a guess could leave the user with no window at all.
StartAction start_action(OtherCopies others, bool view_can_hand_over) {
  return others == OtherCopies::running && view_can_hand_over ? StartAction::hand_over_and_end
                                                              : StartAction::open_window;
}

ProgramStart claim_program_start() {
  ProgramStart start;
  try {
    // If the claim throws, `lock` stays empty and `others` keeps its default `unknown`, which
    // start_action() treats as a reason to open the window.
    start.lock.emplace(claim_instance());
    start.others = start.lock->started_alone() ? OtherCopies::none : OtherCopies::running;
  } catch (const std::exception&) {
    // Without the lock nothing is known of other copies, so nothing is cleaned up.
  }
  return start;
}

std::string listen_failure_status(std::uint16_t port, const std::error_code& code) {
  const std::string start = "连接器启动失败：端口 " + std::to_string(port);
  switch (listen_failure_kind(code)) {
    case ListenFailure::port_in_use:
      return start + " 已被其他程序占用";
    case ListenFailure::port_reserved:
      return start +
             " 在 Windows 保留的端口范围内（Hyper-V、WSL 或 Docker 会保留端口），或被其他程序独占；"
             "可在命令提示符中运行 netsh int ipv4 show excludedportrange protocol=tcp 查看";
    case ListenFailure::not_permitted:
      return start + " 需要管理员权限";
    case ListenFailure::other:
      break;
  }
  // Only failures without a text of their own get here, so the system's description is the one
  // clue the user has.
  return start + " 不可用（" + system_error_text(code) + "）";
}

// Goes through the path constructor with an empty path, the mark the Launcher methods test before
// using the file.
CookieFileLocation CookieFileLocation::unknown(std::string why) {
  CookieFileLocation location{std::filesystem::path()};
  location.problem = std::move(why);
  return location;
}

CookieFileLocation launcher_cookie_location(const std::function<std::filesystem::path()>& home) {
  try {
    std::filesystem::path base;
    if (auto appdata = get_environment("APPDATA"); appdata && !appdata->empty()) {
      base = path_from_utf8(*appdata);
    } else {
      base = home();
    }
    // Has to come before absolute(): an empty base would leave the relative
    // "NortaHikoon/cookie.txt", which absolute() would place under the current working folder.
    if (base.empty()) return CookieFileLocation::unknown(std::string(STATUS_NO_COOKIE_PLACE));
    return std::filesystem::absolute(base / "NortaHikoon" / "cookie.txt");
  } catch (const std::exception&) {
    return CookieFileLocation::unknown(std::string(STATUS_NO_COOKIE_PLACE));
  }
}

CookieFileLocation launcher_cookie_location() { return launcher_cookie_location(home_directory); }

std::string refusal_status(PeerRefusal why, std::uint64_t count) {
  std::string reason;
  switch (why) {
    case PeerRefusal::kOtherUser:
      reason = "发起连接的程序属于本机的另一位用户";
      break;
    case PeerRefusal::kNoOwner:
      reason = "系统连接表中找不到发起连接的程序";
      break;
    case PeerRefusal::kOwnerChanged:
      reason = "发起连接的程序在核对期间已退出或更换";
      break;
    case PeerRefusal::kTableUnreadable:
      reason = "无法读取系统的连接表";
      break;
    case PeerRefusal::kOwnerUnreadable:
    case PeerRefusal::kNone:
      reason = "无法确认发起连接的程序属于哪位用户";
      break;
  }
  return "已拒绝一个连接：" + reason + "（共 " + std::to_string(count) +
         " 次）。如果这是你自己的浏览器，请重新启动浏览器后再试。";
}

Launcher::Launcher(Settings settings, CookieFileLocation location)
    : settings_(std::move(settings)), location_(std::move(location)) {}

// Compares running totals, so several refusals between two calls give one line with the latest
// reason. With 2 seen and a count of 5, the status reports 5 in total and the next call returns
// nullopt until a sixth.
std::optional<std::string> Launcher::new_refusal_status() {
  const PeerRefusalRecord record = last_peer_refusal();
  if (record.count == refusals_seen_) return std::nullopt;
  refusals_seen_ = record.count;
  return refusal_status(record.latest, record.count);
}

std::string Launcher::initial_status() const {
  return location_.path.empty() ? location_.problem : std::string(STATUS_NOT_STARTED);
}

std::optional<std::string> Launcher::initial_text() const {
  if (location_.path.empty()) return std::nullopt;
  std::error_code error;
  // The overload with an error code does not throw when the file cannot be examined; it returns
  // false, which is treated like an absent file.
  if (!std::filesystem::exists(location_.path, error)) return std::nullopt;
  try {
    return read_cookie_file_untrimmed(location_.path);
  } catch (const std::exception&) {
    // An unreadable file leaves the area empty; the next press writes it anew.
    return std::nullopt;
  }
}

std::string Launcher::clear_saved_cookie() {
  if (location_.path.empty()) return location_.problem;
  std::error_code error;
  // remove() sets no error for a file that does not exist, so that case reaches the success text.
  std::filesystem::remove(location_.path, error);
  if (error) return "Cookie 清除失败：" + system_error_text(error);
  return std::string(STATUS_COOKIE_CLEARED);
}

std::optional<std::uint16_t> Launcher::port() const {
  if (!server_) return std::nullopt;
  return server_->port();
}

// `context_` is set only after a successful start, so this is false before then.
bool Launcher::saving_drafts() const { return context_ && context_->saving_drafts(); }

void Launcher::end_drafts() noexcept {
  if (context_) context_->end_drafts();
}

// The two checks come before any write, so a press with a blank area leaves an earlier saved
// cookie in place. Each later step depends on the one before: the file is written, the variable
// names it, and only then does the service start.
StartResult Launcher::start(std::string_view area_text) {
  if (location_.path.empty()) return {location_.problem, nullptr};
  const std::string_view cookie = trim(area_text);
  if (cookie.empty()) return {std::string(STATUS_EMPTY_COOKIE), nullptr};

  try {
    // Runs on every press, also while the service is up: a new cookie replaces the file, and the
    // block that creates the server is skipped.
    write_cookie_file(location_.path, cookie);
  } catch (const std::exception& error) {
    // The exception's text goes to the window, so the cookie is taken out of it first.
    return {"Cookie 保存失败：" + without_secrets(error.what(), {cookie}), nullptr};
  }

  try {
    set_environment("HIKOON_COOKIE_FILE", path_to_utf8(location_.path));
  } catch (const std::exception& error) {
    return {"连接器启动失败：" + std::string(error.what()), nullptr};
  }

  if (!server_) {
    const std::string port = std::to_string(settings_.port);
    std::string failure;
    try {
      auto context = std::make_shared<RouteContext>(settings_);
      // `context_` is assigned only after Server::start() returns. If it throws, both members stay
      // null and the next press tries again with a fresh context.
      server_ = Server::start(context);
      context_ = std::move(context);
    } catch (const std::system_error& error) {
      failure = listen_failure_status(settings_.port, error.code());
    } catch (const std::exception& error) {
      failure = "连接器启动失败：端口 " + port + " 不可用（" +
                without_secrets(error.what(), {cookie}) + "）";
    }
    if (!server_) {
      auto check = [settings = settings_, failure]() -> std::string {
        // For answers other than `connector`, held_port_status() does not read the listener, so
        // the value passed then has no effect.
        const PortAnswer answer = port_answer(settings);
        // Only a mode answer needs its holder known; the table is read after the answer, while
        // that holder still listens.
        const ListenerUser listener = answer == PortAnswer::connector
                                          ? listener_user(listen_endpoint(settings))
                                          : ListenerUser::other;
        return held_port_status(answer, listener, settings.port, failure);
      };
      // The closure already holds its own copy of `failure`, so moving the string out here does
      // not empty what the check may return later.
      return {std::move(failure), std::move(check)};
    }
  }
  return {std::string(STATUS_STARTED), nullptr};
}

}  // namespace norta
