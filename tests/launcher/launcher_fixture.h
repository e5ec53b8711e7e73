// Shared by the launcher tests: a temporary folder and an environment put back afterwards.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "common/settings.h"
#include "platform/http_client.h"
#include "platform/user_paths.h"

namespace norta::testing_launcher {

class LauncherFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"APPDATA", "HOME", "HIKOON_COOKIE_FILE"}) {
      saved_env_[name] = get_environment(name);
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "norta-launcher-XXXXXX");
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }

  void TearDown() override {
    for (const auto& [name, value] : saved_env_) {
      if (value) {
        set_environment(name, *value);
      } else {
        unset_environment(name);
      }
    }
    std::error_code ignored;
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(dir_, ignored);
  }

  // The build's settings on an ephemeral port.
  static Settings test_settings() {
    Settings settings = build_settings();
    settings.port = 0;
    return settings;
  }

  // GET "/" on the loopback port: the service's mode answer when it runs.
  static HttpResponse get_root(std::uint16_t port) {
    auto client = make_http_client(HttpClientOptions{});
    HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/";
    request.timeout = std::chrono::milliseconds(5000);
    return client->perform(request);
  }

  std::filesystem::path dir_;

 private:
  std::map<std::string, std::optional<std::string>> saved_env_;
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

inline constexpr const char* MODE_ANSWER =
    R"({"ok": true, "mode": "new-issue-draft-only-v9-login-sync"})";

}  // namespace norta::testing_launcher
