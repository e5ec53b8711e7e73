// The service under load: five releases of 200 MiB sent at once to POST "/drafts" (hikoon-sim
// behind it, in a process of its own), while 50 other connections, in a client process of their
// own, send GET "/" and OPTIONS one after the other, each pausing 100 ms between requests. Prints
// drafts per second, the light requests' latency (p50, p99, max) and how many were answered
// wrong, and the service's peak resident memory above its resident memory when idle (the bodies go
// to the request folders as they arrive, never whole into memory).
// Targets: every request answered right, p99 < 100 ms, peak memory at most idle + 160 MiB.
//
//   load_bench                        the service built into this program, in a forked child
//   load_bench --wine WINE_RUN EXE    the Windows build: EXE (idle_service.exe) started with
//                                     WINE_RUN (scripts/wine-run.sh); peak memory is its VmHWM
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "common/json.h"
#include "common/settings.h"
#include "platform/user_paths.h"
#include "service/route_context.h"
#include "service/server.h"
#include "sim/hikoon_sim.h"
#include "support/release_form.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Each release gets a sender thread of its own in main, so this is both the number of uploads in
// flight at once and the count of saved drafts a passing run needs.
constexpr int RELEASES = 5;
// 200 shifted left by 20 is 209,715,200 bytes. The 64-bit type carries into RELEASES *
// RELEASE_BYTES, so that product is computed in 64 bits too.
constexpr std::uint64_t RELEASE_BYTES = std::uint64_t{200} << 20;
constexpr int LIGHT_CONNECTIONS = 50;
constexpr auto LIGHT_PAUSE = std::chrono::milliseconds(100);
const std::string BOUNDARY = "----NortaLoadBench5x200";

// One release form of RELEASE_BYTES: the fields, a cover, a contract and one WAV file that takes
// the rest.
void write_release(const fs::path& path) {
  norta::test::FormBuilder form(BOUNDARY);
  // Head and tail are both built before anything is written, because the WAV payload is sized from
  // what they leave over. The file then comes out at exactly RELEASE_BYTES.
  const std::string head =
      form.parts(norta::test::release_parts({.fields = {{"audioCount", "1"}}, .audio = {}}))
          .file_head("audio", "晴天.wav")
          .take();
  const std::string tail = form.end().take();
  std::ofstream out(path, std::ios::binary);
  out << head;
  std::uint64_t left = RELEASE_BYTES - head.size() - tail.size();
  std::string block(1 << 20, '\0');
  // Fills the block with values from 0 to 250 that repeat every 251 bytes: index 0 gives 0, index
  // 1 gives 131, index 2 gives 262 % 251 = 11.
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 % 251);
  while (left > 0) {
    // The last round is usually shorter than the 1 MiB block, since the head and tail have been
    // taken off the total.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    out.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
  out << tail;
}

// -- The light client (a child process).

int connect_loopback(std::uint16_t port) {
  // Returns a connected socket that the caller must close, or -1 when the connection is refused.
  // The light client counts -1 as a wrong answer and tries again on its next turn.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  // Small requests go out at once instead of waiting to be merged with later data, which would
  // otherwise add to the measured latency.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// Sends `request` and reads one answer; its status line and body, or nothing when the
// connection failed.
std::optional<std::pair<std::string, std::string>> exchange(int fd, const std::string& request,
                                                            std::string& buffer) {
  // MSG_NOSIGNAL turns a write to a closed connection into an error return. Without it SIGPIPE
  // would end the whole client process. A partial send counts as a failure too.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return std::nullopt;
  }
  char chunk[4096];
  std::size_t header_end;
  // The buffer is searched before the first recv, because it belongs to the connection and may
  // still hold bytes that arrived behind the previous answer.
  while ((header_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(got));
  }
  const std::string head = buffer.substr(0, header_end);
  std::size_t length = 0;
  const std::size_t at = head.find("Content-Length: ");
  // 16 is the length of "Content-Length: " with its space. An answer without that header, such as
  // a 204, keeps length 0 and ends at its blank line.
  if (at != std::string::npos) length = std::stoul(head.substr(at + 16));
  // The 4 is the blank line's "\r\n\r\n". With header_end 100 and length 20, reading goes on until
  // 124 bytes are buffered.
  while (buffer.size() < header_end + 4 + length) {
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(got));
  }
  std::string body = buffer.substr(header_end + 4, length);
  // Removes only this answer, so the next exchange on the same connection starts at the right
  // byte.
  buffer.erase(0, header_end + 4 + length);
  return std::make_pair(head.substr(0, head.find("\r\n")), std::move(body));
}

// Runs the light connections until `stop_fd` reaches its end, then writes
// "requests wrong p50_us p99_us max_us" to `report_fd`.
void run_light_client(std::uint16_t port, int stop_fd, int report_fd) {
  std::atomic<bool> stop{false};
  std::atomic<long> wrong{0};
  // Sized before the threads start, so the outer vector never moves. Each thread appends only to
  // its own inner list, which is why no lock is needed; the lists are read only after the join.
  std::vector<std::vector<long>> latencies(LIGHT_CONNECTIONS);
  std::vector<std::thread> threads;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string get = "GET / HTTP/1.1\r\n" + host + "\r\n";
  const std::string options = "OPTIONS /health HTTP/1.1\r\n" + host +
                              "Origin: http://127.0.0.1:8790\r\n"
                              "Access-Control-Request-Method: GET\r\n\r\n";
  for (int i = 0; i < LIGHT_CONNECTIONS; ++i) {
    threads.emplace_back([&, i] {
      int fd = connect_loopback(port);
      std::string buffer;
      // Starting from i staggers the mix: even connections begin with GET and odd ones with
      // OPTIONS, then each alternates.
      for (long n = i; !stop; ++n) {
        const bool is_get = n % 2 == 0;
        const auto start = Clock::now();
        const auto answer = fd < 0 ? std::nullopt : exchange(fd, is_get ? get : options, buffer);
        const long micros = static_cast<long>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
        const bool right =
            answer && (is_get ? answer->first == "HTTP/1.1 200 OK" &&
                                    answer->second.find("\"ok\": true") != std::string::npos
                              : answer->first == "HTTP/1.1 204 No Content");
        // A connection that gave a wrong answer may have stray bytes in flight, so both the socket
        // and the buffer are replaced. The time was taken above, so reconnecting isn't counted,
        // but the failed attempt's latency still is.
        if (!right) {
          ++wrong;
          if (fd >= 0) ::close(fd);
          fd = connect_loopback(port);
          buffer.clear();
        }
        latencies[static_cast<std::size_t>(i)].push_back(micros);
        std::this_thread::sleep_for(LIGHT_PAUSE);
      }
      if (fd >= 0) ::close(fd);
    });
  }
  char ignored;
  // Blocks the client's main thread until every copy of the pipe's write end is closed; then read
  // returns 0.
  while (::read(stop_fd, &ignored, 1) > 0) {
  }
  stop = true;
  for (auto& thread : threads) thread.join();
  std::vector<long> all;
  for (const auto& list : latencies) all.insert(all.end(), list.begin(), list.end());
  std::sort(all.begin(), all.end());
  // Picks the value at index q * size in the sorted list, capped at the last one. With 1000
  // samples, 0.99 picks index 990; with 50 it picks index 49, the maximum.
  const auto at = [&](double q) {
    return all.empty() ? 0L
                       : all[std::min(all.size() - 1, static_cast<std::size_t>(q * all.size()))];
  };
  const std::string report = std::to_string(all.size()) + " " + std::to_string(wrong.load()) + " " +
                             std::to_string(at(0.5)) + " " + std::to_string(at(0.99)) + " " +
                             std::to_string(all.empty() ? 0L : all.back()) + "\n";
  (void)!::write(report_fd, report.data(), report.size());
}

// The parent's side of the client process. Pass it to stop_light_client exactly once: that closes
// both descriptors and reaps the child.
struct LightClient {
  pid_t pid = -1;
  int stop_fd = -1;
  int report_fd = -1;
};

LightClient start_light_client(std::uint16_t port) {
  int stop_pipe[2];
  int report_pipe[2];
  if (::pipe(stop_pipe) != 0 || ::pipe(report_pipe) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  // The child must close its copy of the stop pipe's write end, or its own read of that pipe would
  // never see the end.
  if (pid == 0) {
    ::close(stop_pipe[1]);
    ::close(report_pipe[0]);
    // The _exit that follows keeps the child from returning into main's code and from running the
    // exit handlers and static destructors it inherited.
    run_light_client(port, stop_pipe[0], report_pipe[1]);
    ::_exit(0);
  }
  ::close(stop_pipe[0]);
  ::close(report_pipe[1]);
  return {pid, stop_pipe[1], report_pipe[0]};
}

// Closing the stop pipe is the signal to finish. The report is then read to its end, which comes
// when the child exits, and only after that is the child waited for.
std::string stop_light_client(LightClient& client) {
  ::close(client.stop_fd);
  std::string report;
  char chunk[256];
  ssize_t got;
  while ((got = ::read(client.report_fd, chunk, sizeof chunk)) > 0) {
    report.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(client.report_fd);
  ::waitpid(client.pid, nullptr, 0);
  return report;
}

std::unique_ptr<norta::bench::ServerProcess> start_service_process(std::uint16_t sim_port,
                                                                   const fs::path& cookie_file) {
  return std::make_unique<norta::bench::ChildServer>([&](std::uint16_t& port) {
    // Set before the settings are built, in the same order as idle_service.
    norta::set_environment("HIKOON_COOKIE_FILE", cookie_file.string());
    norta::Settings settings = norta::build_settings();
    settings.base_url = "http://127.0.0.1:" + std::to_string(sim_port);
    settings.storage_scheme = "http";
    settings.storage_domain = "localhost:" + std::to_string(sim_port);
    // Port 0 lets the system choose a free port, so the real number can be read only from the
    // started server and is handed back through `port`.
    settings.port = 0;
    std::shared_ptr<norta::Server> server =
        norta::Server::start(std::make_shared<norta::RouteContext>(settings));
    port = server->port();
    return server;
  });
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<norta::bench::WineService> wine;
  if (args.size() == 3 && args.front() == "--wine") {
    wine = norta::bench::WineService{args[1], args[2]};
  } else if (!args.empty()) {
    std::fprintf(stderr, "usage: load_bench [--wine WINE_RUN SERVICE_EXE]\n");
    return 2;
  }
  const fs::path dir = fs::temp_directory_path() / "norta-load-bench";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path body_path = dir / "release.body";
  const fs::path cookie_file = dir / "cookie.txt";
  // The temporary stream is closed at the end of this statement, so the cookie is on disk before
  // any service starts.
  std::ofstream(cookie_file) << norta::sim::DEMO_COOKIE;
  write_release(body_path);

  int exit_code = 0;
  // The child process objects live inside this block, so they are destroyed before the folder is
  // removed below, also when something throws.
  try {
    // Every child is forked before this process starts a thread.
    norta::bench::ChildServer sim = norta::bench::start_sim_process();
    std::unique_ptr<norta::bench::ServerProcess> service;
    if (wine) {
      service = std::make_unique<norta::bench::ServiceProcess>(
          norta::bench::idle_service_command(wine, sim.port(), cookie_file));
      std::printf("service: the Windows build under wine\n");
    } else {
      service = start_service_process(sim.port(), cookie_file);
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(service->port()) + "/drafts";
    LightClient light = start_light_client(service->port());
    // Idle means before the first release is sent; the light client has already been started by
    // now.
    const double idle_mib = static_cast<double>(service->resident_kib()) / 1024.0;

    const auto start = Clock::now();
    std::vector<std::string> answers(RELEASES);
    std::vector<std::thread> senders;
    for (int i = 0; i < RELEASES; ++i) {
      senders.emplace_back([&, i] {
        // An exception leaving a thread would end the program. Its text is stored as the answer
        // instead, so the release is reported as failed.
        try {
          // With -T curl streams the file and would use PUT, hence the explicit POST.
          answers[static_cast<std::size_t>(i)] = norta::bench::run_curl(
              {"curl", "-sS", "-T", body_path.string(), "-X", "POST", "-H",
               "Content-Type: " + norta::test::form_content_type(BOUNDARY), url},
              "");
        } catch (const std::exception& error) {
          answers[static_cast<std::size_t>(i)] = error.what();
        }
      });
    }
    for (auto& sender : senders) sender.join();
    const double seconds = norta::bench::seconds_since(start);
    // The light client stops before the service does; otherwise its last requests would meet a
    // closed port and count as wrong.
    const std::string light_report = stop_light_client(light);
    const double peak_mib = static_cast<double>(service->stop()) / 1024.0;

    int saved = 0;
    for (const std::string& answer : answers) {
      try {
        if (norta::parse_json(answer).value("ok", false)) ++saved;
      } catch (const std::exception&) {
      }
      if (answer.find("\"ok\": true") == std::string::npos) {
        std::printf("release failed: %s\n", answer.substr(0, 300).c_str());
      }
    }
    // The zeros matter when the client sent no report: requests stays 0, and that alone fails the
    // run.
    long requests = 0, wrong = 0, p50 = 0, p99 = 0, max = 0;
    std::sscanf(light_report.c_str(), "%ld %ld %ld %ld %ld", &requests, &wrong, &p50, &p99, &max);
    const double bodies_mib = static_cast<double>(RELEASES * RELEASE_BYTES) / 1048576.0;

    std::printf("%d releases of %llu MiB at once: %d saved in %.2f s, %.3f drafts/s\n", RELEASES,
                static_cast<unsigned long long>(RELEASE_BYTES >> 20), saved, seconds,
                saved / seconds);
    std::printf(
        "light requests (%d connections, GET / and OPTIONS, %lld ms apart): %ld, %ld wrong; "
        "p50 %.1f ms, p99 %.1f ms, max %.1f ms (target p99 < 100 ms)\n",
        LIGHT_CONNECTIONS, static_cast<long long>(LIGHT_PAUSE.count()), requests, wrong,
        p50 / 1000.0, p99 / 1000.0, max / 1000.0);
    std::printf(
        "service peak resident memory: %.0f MiB, idle %.0f MiB: %.0f MiB above idle with %.0f MiB "
        "of bodies received (target <= 160 MiB above idle)\n",
        peak_mib, idle_mib, peak_mib - idle_mib, bodies_mib);
    // p99 is in microseconds, so 100000 is 100 ms. Exactly 100 ms fails, while exactly 160 MiB
    // above idle still passes.
    if (saved != RELEASES || wrong != 0 || requests == 0 || p99 >= 100000 ||
        peak_mib - idle_mib > 160) {
      exit_code = 1;
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "load_bench: %s\n", error.what());
    exit_code = 1;
  }
  // With an error code, a failed cleanup can't throw here, outside the try block, and the exit
  // code stands.
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return exit_code;
}
