// What the launcher window's button does, without the window toolkit.
//
// A Launcher belongs to the window's thread: start() sets the process environment and is not safe
// to call from two threads at once. It owns the loopback server from the first successful start
// until it is destroyed; the program ends with the server still running (see the entry file).
//
//   Launcher launcher(build_settings(), launcher_cookie_file());
//   std::string status = launcher.start(area_text);  // the text for the status line
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/settings.h"
#include "service/server.h"

namespace norta {

inline constexpr std::string_view STATUS_NOT_STARTED = "未启动";
inline constexpr std::string_view STATUS_EMPTY_COOKIE = "请粘贴 Hikoon Cookie";
inline constexpr std::string_view STATUS_STARTED = "已启动：返回 Norta，即可保存 Hikoon 草稿";

// What GET "/" of this connector's service answers, so a second copy can recognise the first.
inline constexpr std::string_view CONNECTOR_MODE = "new-issue-draft-only-v9-login-sync";

// "APPDATA"/NortaHikoon/cookie.txt, or the home directory in place of "APPDATA" when that is
// unset or empty. Made absolute, so the service finds the same file whatever its working folder.
std::filesystem::path launcher_cookie_file();

class Launcher {
 public:
  Launcher(Settings settings, std::filesystem::path cookie_file);

  const std::filesystem::path& cookie_file() const { return cookie_file_; }

  // The cookie file's text as the cookie area shows it at start (not trimmed), or nullopt when
  // there is no file or it cannot be read.
  std::optional<std::string> initial_text() const;

  // Runs the button: saves the trimmed text, points HIKOON_COOKIE_FILE at the file and starts
  // the service once. Returns the status line to show; failure texts never hold the cookie.
  std::string start(std::string_view area_text);

  bool started() const { return server_ != nullptr; }
  // The port the service listens on, once started.
  std::optional<std::uint16_t> port() const;

 private:
  std::string start_failure(const std::exception& error) const;

  Settings settings_;
  std::filesystem::path cookie_file_;
  std::unique_ptr<Server> server_;
};

}  // namespace norta
