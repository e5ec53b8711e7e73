#include "launcher/launcher_logic.h"

#include <chrono>
#include <exception>
#include <system_error>
#include <utility>

#include "common/json.h"
#include "common/secrets.h"
#include "common/text.h"
#include "hikoon/cookie_store.h"
#include "platform/files.h"
#include "platform/http_client.h"
#include "platform/system_info.h"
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

// What listens on the port, as far as its answer to GET "/" tells.
enum class PortHolder {
  this_users_connector,   // the mode answer of this connector
  other_users_connector,  // this connector run by another user of the machine, refusing us
  unknown,
};

PortHolder port_holder(const Settings& settings) {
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
    if (response.status != 200 && response.status != 403) return PortHolder::unknown;
    const Json body = parse_json(response.body);
    const Json* ok = find_member(body, "ok");
    if (ok == nullptr || !ok->is_boolean()) return PortHolder::unknown;
    if (response.status == 403) {
      const Json* message = find_member(body, "message");
      return !ok->get<bool>() && message != nullptr && message->is_string() &&
                     message->get<std::string>() == OTHER_USER_REFUSED
                 ? PortHolder::other_users_connector
                 : PortHolder::unknown;
    }
    const Json* mode = find_member(body, "mode");
    return ok->get<bool>() && mode != nullptr && mode->is_string() &&
                   mode->get<std::string>() == CONNECTOR_MODE
               ? PortHolder::this_users_connector
               : PortHolder::unknown;
  } catch (const std::exception&) {
    return PortHolder::unknown;
  }
}

}  // namespace

InstanceLock claim_instance(std::string_view name, std::string_view folder_prefix) {
  return InstanceLock(name, [folder_prefix] {
    remove_stale_temp_folders(folder_prefix);
    remove_stale_replacement_files(launcher_cookie_location().path);  // a cookie write's residue
  });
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
  return start + " 不可用（" + system_error_text(code) + "）";
}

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
    if (base.empty()) return CookieFileLocation::unknown(std::string(STATUS_NO_COOKIE_PLACE));
    return std::filesystem::absolute(base / "NortaHikoon" / "cookie.txt");
  } catch (const std::exception&) {
    return CookieFileLocation::unknown(std::string(STATUS_NO_COOKIE_PLACE));
  }
}

CookieFileLocation launcher_cookie_location() { return launcher_cookie_location(home_directory); }

Launcher::Launcher(Settings settings, CookieFileLocation location)
    : settings_(std::move(settings)), location_(std::move(location)) {}

std::string Launcher::initial_status() const {
  return location_.path.empty() ? location_.problem : std::string(STATUS_NOT_STARTED);
}

std::optional<std::string> Launcher::initial_text() const {
  if (location_.path.empty()) return std::nullopt;
  std::error_code error;
  if (!std::filesystem::exists(location_.path, error)) return std::nullopt;
  try {
    return read_cookie_file_untrimmed(location_.path);
  } catch (const std::exception&) {
    // An unreadable file leaves the area empty; the next press writes it anew.
    return std::nullopt;
  }
}

std::optional<std::uint16_t> Launcher::port() const {
  if (!server_) return std::nullopt;
  return server_->port();
}

bool Launcher::saving_drafts() const { return context_ && context_->jobs.running() > 0; }

void Launcher::end_drafts() noexcept {
  if (context_) context_->jobs.end_all_runs();
}

StartResult Launcher::start(std::string_view area_text) {
  if (location_.path.empty()) return {location_.problem, nullptr};
  const std::string_view cookie = trim(area_text);
  if (cookie.empty()) return {std::string(STATUS_EMPTY_COOKIE), nullptr};

  try {
    write_cookie_file(location_.path, cookie);
  } catch (const std::exception& error) {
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
      server_ = Server::start(context);
      context_ = std::move(context);
    } catch (const std::system_error& error) {
      failure = listen_failure_status(settings_.port, error.code());
    } catch (const std::exception& error) {
      failure = "连接器启动失败：端口 " + port + " 不可用（" +
                without_secrets(error.what(), {cookie}) + "）";
    }
    if (!server_) {
      auto check = [settings = settings_, port, failure]() -> std::string {
        switch (port_holder(settings)) {
          case PortHolder::this_users_connector:
            return "连接器已在运行（端口 " + port + "）";
          case PortHolder::other_users_connector:
            return "连接器启动失败：端口 " + port + " 已被" + std::string(other_account_name()) +
                   "的连接器占用";
          case PortHolder::unknown:
            break;
        }
        return failure;
      };
      return {std::move(failure), std::move(check)};
    }
  }
  return {std::string(STATUS_STARTED), nullptr};
}

}  // namespace norta
