// The service (bench/idle_service, in a process of its own) while 2,000 idle connections are held
// open against it: its threads and resident memory, how many of the connections it kept, and the
// latency of a fresh GET "/" meanwhile (20 in a row, each on a new connection: the first and the
// median); then, once they are closed, a release saved through hikoon-sim (another child).
//
//   idle_bench                          the Linux build: idle_service from this program's folder
//   idle_bench --wine WINE_RUN EXE      the Windows build: EXE (idle_service.exe) started with
//                                       WINE_RUN (scripts/wine-run.sh)
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "platform/descriptor_limit.h"
#include "sim/hikoon_sim.h"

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

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const bool wine = !args.empty() && args.front() == "--wine";
  if ((wine && args.size() != 3) || (!wine && !args.empty())) {
    std::fprintf(stderr, "usage: idle_bench [--wine WINE_RUN SERVICE_EXE]\n");
    return 2;
  }
  norta::raise_descriptor_limit();
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "norta-idle-bench";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::filesystem::path cookie_file = dir / "cookie.txt";
  std::ofstream(cookie_file) << norta::sim::DEMO_COOKIE;
  // Forked before this process starts a thread.
  norta::bench::ChildServer sim = norta::bench::start_sim_process();
  std::optional<norta::bench::WineService> wine_service;
  if (wine) wine_service = norta::bench::WineService{args[1], args[2]};
  norta::bench::ServiceProcess service(
      norta::bench::idle_service_command(wine_service, sim.port(), cookie_file));
  std::printf("service: %s\n", wine ? "the Windows build under wine" : "the Linux build");

  std::vector<int> idle;
  for (int i = 0; i < IDLE_CONNECTIONS; ++i) {
    const int socket = connect_to(service.port());
    if (socket >= 0) idle.push_back(socket);
  }
  std::printf("idle connections opened: %zu\n", idle.size());
  std::vector<double> latencies;
  int unanswered = 0;
  for (int i = 0; i < FRESH_REQUESTS; ++i) {
    const double seconds = fresh_get(service.port());
    if (seconds < 0) {
      ++unanswered;
    } else {
      latencies.push_back(seconds);
    }
    if (i == 0) {
      std::printf("first fresh GET \"/\": %s\n",
                  seconds < 0 ? "unanswered" : (std::to_string(seconds * 1000) + " ms").c_str());
      std::printf(
          "service threads: %ld, resident memory: %ld KiB, idle connections still open: "
          "%d\n",
          norta::bench::status_field(service.pid(), "Threads"),
          norta::bench::status_field(service.pid(), "VmRSS"), still_open(idle));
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
  for (const int socket : idle) ::close(socket);

  std::string answer;
  try {
    answer = norta::bench::run_curl(
        {"curl", "-sS", "--max-time", "60", "-F", "songName=晴天", "-F", "artist=林夕", "-F",
         R"(selectedArtists=[{"requested_name": "林夕", "singer_id": 10086}])", "-F",
         "audio=@" + cookie_file.string() + ";filename=晴天.wav", "-F",
         "cover=@" + cookie_file.string() + ";filename=cover.png", "-F",
         "contract=@" + cookie_file.string() + ";filename=合同.pdf",
         "http://127.0.0.1:" + std::to_string(service.port()) + "/drafts"},
        "");
  } catch (const std::exception& error) {
    answer = error.what();
  }
  const bool saved = answer.find("\"albumId\"") != std::string::npos;
  std::printf("release after they closed: %s\n", saved ? "saved" : answer.c_str());
  service.stop();
  std::filesystem::remove_all(dir);
  return unanswered == 0 && saved ? 0 : 1;
}
