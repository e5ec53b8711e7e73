// The service in a child process with few descriptors (Linux): more idle connections than it can
// hold must not stop it from answering a fresh request, nor from saving a release afterwards.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.h"
#include "norta/test_paths.h"
#include "platform/http_client.h"
#include "service/origins.h"
#include "sim/hikoon_sim.h"
#include "support/release_form.h"
#include "support/scoped_cookie_file.h"

extern char** environ;

namespace norta {
namespace {

using namespace std::chrono_literals;

// limited-service in a child process, stopped (its standard input closed) and reaped on
// destruction.
class LimitedService {
 public:
  LimitedService(int descriptor_limit, const std::string& base_url, std::uint16_t sim_port) {
    int input[2];
    int output[2];
    if (::pipe(input) != 0 || ::pipe(output) != 0) return;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    ::posix_spawn_file_actions_addclose(&actions, input[1]);
    ::posix_spawn_file_actions_addclose(&actions, output[0]);
    const std::string program = std::string(NORTA_BIN_DIR) + "/limited-service";
    const std::string limit = std::to_string(descriptor_limit);
    std::string origin = test::WEB_ORIGIN;
    std::string storage = "localhost:" + std::to_string(sim_port);
    char* argv[] = {const_cast<char*>(program.c_str()),
                    const_cast<char*>(limit.c_str()),
                    const_cast<char*>(base_url.c_str()),
                    storage.data(),
                    origin.data(),
                    nullptr};
    const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    stdin_ = input[1];
    if (spawned != 0) {
      pid_ = -1;
      ::close(output[0]);
      return;
    }
    std::string line;
    char byte;
    pollfd ready{output[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&ready, 1, 30000) > 0 &&
           ::read(output[0], &byte, 1) == 1) {
      line += byte;
    }
    ::close(output[0]);
    if (line.find('\n') != std::string::npos) port_ = static_cast<std::uint16_t>(std::stoul(line));
  }
  ~LimitedService() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  LimitedService(const LimitedService&) = delete;
  LimitedService& operator=(const LimitedService&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::uint16_t port_ = 0;
};

// A loopback connection that sends nothing.
int connect_idle(std::uint16_t port) {
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(socket);
    return -1;
  }
  return socket;
}

TEST(ServerLimits, AnswersAFreshRequestPastMoreIdleConnectionsThanItHasDescriptors) {
#ifdef __SANITIZE_ADDRESS__
  // The dev build's UBSan tests the memory behind each dynamic type through a pipe, which a
  // process out of descriptors cannot make: it reports every exception thrown then as a fault.
  // The ThreadSanitizer build runs this test.
  GTEST_SKIP() << "UBSan cannot check dynamic types while the child is out of descriptors";
#endif
  sim::HikoonSim hikoon;
  test::ScopedCookieFile cookie(sim::DEMO_COOKIE);
  const LimitedService service(64, hikoon.base_url(), hikoon.port());
  ASSERT_NE(service.port(), 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(service.port());

  std::vector<int> idle;
  for (int i = 0; i < 100; ++i) {
    const int socket = connect_idle(service.port());
    if (socket >= 0) idle.push_back(socket);
  }
  EXPECT_EQ(idle.size(), 100u);

  auto client = make_http_client({});
  HttpRequest fresh;
  fresh.url = base + "/";
  fresh.timeout = 30s;
  const HttpResponse answer = client->perform(fresh);
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_NE(answer.body.find("new-issue-draft-only-v9-login-sync"), std::string::npos);

  for (const int socket : idle) ::close(socket);
  HttpRequest release;
  release.method = "POST";
  release.url = base + "/drafts";
  release.headers = {{"Origin", test::WEB_ORIGIN}, {"Content-Type", test::form_content_type()}};
  release.body = test::release_form();
  release.timeout = 60s;
  const HttpResponse saved = make_http_client({})->perform(release);
  EXPECT_EQ(saved.status, 200) << saved.body;
  EXPECT_TRUE(parse_json(saved.body).value("ok", false)) << saved.body;
}

}  // namespace
}  // namespace norta
