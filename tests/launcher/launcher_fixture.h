// Shared by the launcher tests: a temporary folder and an environment put back afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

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

inline constexpr const char* MODE_ANSWER =
    R"({"ok": true, "mode": "new-issue-draft-only-v9-login-sync"})";

}  // namespace norta::testing_launcher
