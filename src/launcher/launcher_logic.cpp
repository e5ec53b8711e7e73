#include "launcher/launcher_logic.h"

#include <chrono>
#include <exception>
#include <utility>

#include "common/json.h"
#include "common/text.h"
#include "hikoon/cookie_store.h"
#include "platform/http_client.h"
#include "platform/user_paths.h"

namespace norta {
namespace {

using namespace std::chrono_literals;

// Long enough for a local service to answer, short enough not to freeze the window for long.
constexpr std::chrono::milliseconds PROBE_TIMEOUT = 1000ms;

// A failure text must not repeat the cookie, whatever the failing layer put into it.
std::string without_secret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), "***");
    at += 3;
  }
  return text;
}

std::string host_for_url(const std::string& host) {
  return host.find(':') == std::string::npos ? host : "[" + host + "]";
}

// True when what listens on the port answers GET "/" with this connector's mode answer.
bool connector_answers(const Settings& settings) {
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
    if (response.status != 200) return false;
    const Json body = parse_json(response.body);
    const Json* ok = find_member(body, "ok");
    const Json* mode = find_member(body, "mode");
    return ok != nullptr && ok->is_boolean() && ok->get<bool>() && mode != nullptr &&
           mode->is_string() && mode->get<std::string>() == CONNECTOR_MODE;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::filesystem::path launcher_cookie_file() {
  std::filesystem::path base;
  if (auto appdata = get_environment("APPDATA"); appdata && !appdata->empty()) {
    base = *appdata;
  } else {
    base = home_directory();
  }
  return std::filesystem::absolute(base / "NortaHikoon" / "cookie.txt");
}

Launcher::Launcher(Settings settings, std::filesystem::path cookie_file)
    : settings_(std::move(settings)), cookie_file_(std::move(cookie_file)) {}

std::optional<std::string> Launcher::initial_text() const {
  std::error_code error;
  if (!std::filesystem::exists(cookie_file_, error)) return std::nullopt;
  try {
    return read_cookie_file_untrimmed(cookie_file_);
  } catch (const std::exception&) {
    // An unreadable file leaves the area empty; the next press writes it anew.
    return std::nullopt;
  }
}

std::optional<std::uint16_t> Launcher::port() const {
  if (!server_) return std::nullopt;
  return server_->port();
}

std::string Launcher::start(std::string_view area_text) {
  const std::string_view cookie = trim(area_text);
  if (cookie.empty()) return std::string(STATUS_EMPTY_COOKIE);

  try {
    write_cookie_file(cookie_file_, cookie);
  } catch (const std::exception& error) {
    return "Cookie 保存失败：" + without_secret(error.what(), cookie);
  }

  try {
    set_environment("HIKOON_COOKIE_FILE", cookie_file_.string());
  } catch (const std::exception& error) {
    return "连接器启动失败：" + std::string(error.what());
  }

  if (!server_) {
    try {
      server_ = Server::start(settings_);
    } catch (const std::exception& error) {
      return start_failure(error);
    }
  }
  return std::string(STATUS_STARTED);
}

std::string Launcher::start_failure(const std::exception& error) const {
  const std::string port = std::to_string(settings_.port);
  if (connector_answers(settings_)) return "连接器已在运行（端口 " + port + "）";
  return "连接器启动失败：端口 " + port + " 已被占用或不可用（" + error.what() + "）";
}

}  // namespace norta
