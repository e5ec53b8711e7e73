// The service (in a child process) while 2,000 idle connections are held open against it: its
// threads and resident memory, how many of the connections it kept, and the latency of a fresh
// GET "/" meanwhile (20 in a row, each on a new connection).
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "common/settings.h"
#include "platform/descriptor_limit.h"
#include "service/server.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int IDLE_CONNECTIONS = 2000;
constexpr int FRESH_REQUESTS = 20;

int connect_to(std::uint16_t port) {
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

// A field of /proc/<pid>/status ("Threads", "VmRSS"), as its first number.
long status_field(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(name + ":")) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

// Seconds until the whole answer to GET "/" arrived on a new connection; -1 when it did not
// within 30 s or the connection closed unanswered.
double fresh_get(std::uint16_t port) {
  const auto start = Clock::now();
  const int socket = connect_to(port);
  if (socket < 0) return -1;
  const std::string request =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  if (::write(socket, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    ::close(socket);
    return -1;
  }
  std::string answer;
  char block[4096];
  for (;;) {
    pollfd ready{socket, POLLIN, 0};
    if (::poll(&ready, 1, 30000) <= 0) break;
    const ssize_t count = ::read(socket, block, sizeof block);
    if (count <= 0) break;
    answer.append(block, static_cast<std::size_t>(count));
  }
  ::close(socket);
  if (!answer.starts_with("HTTP/1.1 200")) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// How many of `sockets` the server has not closed.
int still_open(const std::vector<int>& sockets) {
  int open = 0;
  for (const int socket : sockets) {
    pollfd ready{socket, POLLIN | POLLRDHUP, 0};
    if (::poll(&ready, 1, 0) == 0) ++open;
  }
  return open;
}

}  // namespace

int main() {
  norta::raise_descriptor_limit();
  norta::bench::ChildServer service([](std::uint16_t& port) -> std::shared_ptr<void> {
    norta::Settings settings;
    settings.port = 0;
    auto server = norta::Server::start(settings);
    port = server->port();
    return std::shared_ptr<void>(std::move(server));
  });
  std::vector<int> idle;
  for (int i = 0; i < IDLE_CONNECTIONS; ++i) {
    const int socket = connect_to(service.port());
    if (socket >= 0) idle.push_back(socket);
  }
  // Lets the service accept the backlog before it is measured.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::printf("idle connections opened: %zu, still open after 1 s: %d\n", idle.size(),
              still_open(idle));
  std::printf("service threads: %ld, resident memory: %ld KiB\n",
              status_field(service.pid(), "Threads"), status_field(service.pid(), "VmRSS"));
  std::vector<double> latencies;
  int unanswered = 0;
  for (int i = 0; i < FRESH_REQUESTS; ++i) {
    const double seconds = fresh_get(service.port());
    if (seconds < 0) {
      ++unanswered;
    } else {
      latencies.push_back(seconds);
    }
  }
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    std::printf("fresh GET \"/\": median %.1f ms, max %.1f ms, %d of %d unanswered\n",
                latencies[latencies.size() / 2] * 1000, latencies.back() * 1000, unanswered,
                FRESH_REQUESTS);
  } else {
    std::printf("fresh GET \"/\": none of %d answered\n", FRESH_REQUESTS);
  }
  std::printf("service threads meanwhile: %ld\n", status_field(service.pid(), "Threads"));
  for (const int socket : idle) ::close(socket);
  return unanswered == 0 ? 0 : 1;
}
