// Shared by the launcher tests: a temporary folder and an environment put back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/settings.h"
#include "platform/files.h"
#include "platform/http_client.h"
#include "platform/temp_folder.h"
#include "platform/user_paths.h"
#include "service/draft_runs.h"
#include "sim/hikoon_sim.h"
#include "support/gate.h"
#include "support/release_form.h"
#include "support/scoped_cookie_file.h"
#include "support/test_environment.h"

namespace norta::test {

class LauncherFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"APPDATA", HOME_VARIABLE, "HIKOON_COOKIE_FILE"}) {
      saved_env_.save(name);
    }
    temp_ = TempFolder::create("norta-launcher-");
    dir_ = temp_.path();
  }

  void TearDown() override {
    std::error_code ignored;
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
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
  TempFolder temp_;
  test::ScopedEnvironment saved_env_;
};

// A listener on an ephemeral loopback port that never answers, standing in for another program.
class PortHolder {
 public:
  PortHolder() : acceptor_(io_) {
    boost::system::error_code error;
    const boost::asio::ip::tcp::endpoint loopback(boost::asio::ip::address_v4::loopback(), 0);
    acceptor_.open(loopback.protocol(), error);
    if (!error) acceptor_.bind(loopback, error);
    if (!error) acceptor_.listen(4, error);
    if (error) ADD_FAILURE() << "cannot hold a loopback port: " << error.message();
    port_ = acceptor_.local_endpoint(error).port();
  }
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;

  std::uint16_t port() const { return port_; }
  void release() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
};

// A draft job that keeps running until the test ends: hikoon-sim holds the draft's creation
// unanswered until it stops. The requests' folders go to a temporary location of the test's own.
class HeldDraft {
 public:
  HeldDraft() {
    environment_.set("TMPDIR", path_to_utf8(tmp_.path()));
    sim::Fault held_create;
    held_create.path = "/legal/new-issue/create";
    held_create.hold = "create";
    sim_.add_fault(held_create);
  }

  // The build's settings on an ephemeral port, pointed at the simulator.
  Settings settings() const {
    Settings settings = build_settings();
    settings.port = 0;
    settings.base_url = sim_.base_url();
    settings.storage_scheme = "http";
    settings.storage_domain = "localhost:" + std::to_string(sim_.port());
    return settings;
  }

  // Starts a draft job on the service at `port` and waits until it is held inside Hikoon's create
  // call, past its uploads (which rename files inside its folder); true when it was accepted (202)
  // and got there.
  bool post_job(std::uint16_t port) {
    HttpRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/drafts?requestId=slow";
    request.headers = {{"Content-Type", test::form_content_type()}};
    request.body = test::release_form();
    request.timeout = std::chrono::milliseconds(20000);
    return make_http_client(HttpClientOptions{})->perform(request).status == 202 &&
           sim_.wait_until_held("create", 1, Gate::DEADLINE);
  }

  // The request folders in the test's temporary location.
  std::vector<std::string> request_folders() const {
    return test::entries_starting_with(tmp_.path(), DRAFT_FOLDER_PREFIX);
  }

 private:
  sim::HikoonSim sim_;
  TempFolder tmp_ = TempFolder::create("norta-launcher-tmp-");
  test::ScopedEnvironment environment_;
};

inline constexpr const char* MODE_ANSWER =
    R"({"ok": true, "mode": "new-issue-draft-only-v9-login-sync"})";

}  // namespace norta::test
