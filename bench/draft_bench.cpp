// Draft benchmark: a release of ten WAV files totalling 1 GiB (plus a cover and a contract) sent
// with `curl -T` to the running service, which saves it through hikoon-sim as a verified draft
// (the synchronous mode, so curl's time runs from the first byte sent to the success answer).
// The floor, measured in the same run: curl sending the same body to a sink that discards it,
// plus `curl -T` putting the ten files to the simulator's storage one after another.
//
// The service and the simulator each run in a child process, so the service's peak resident
// memory is its own. Targets: time at most 1.3 times the floor; the service's peak resident
// memory at most 96 MiB above its resident memory when idle. Prints the figures; exits 1 when a
// target is missed.
//
// --timeline prints every outbound request of the service with its start and end, and when each
// release was sent and answered, in milliseconds on the steady clock both processes share: the
// first request (the login page) marks the body taken, the gaps between uploads the time spent
// outside them.
//
// --wine WINE_RUN EXE runs the Windows build of the service instead: EXE (idle_service.exe)
// started with WINE_RUN (scripts/wine-run.sh); its peak resident memory is its VmHWM.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "common/json.h"
#include "hikoon/material_upload.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/user_paths.h"
#include "service/route_context.h"
#include "service/server.h"
#include "sim/hikoon_sim.h"
#include "support/release_form.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using norta::bench::seconds_since;

constexpr int FILES = 10;
constexpr std::uint64_t FILE_BYTES = ((std::uint64_t{1} << 30) - (std::uint64_t{1} << 20)) / FILES;
constexpr int ROUNDS = 2;
const std::string BOUNDARY = "----nortaDraftBench7MA4YWxkTrZu0gW";

void write_random(std::ofstream& out, std::uint64_t size, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<std::uint64_t> block((1 << 20) / sizeof(std::uint64_t));
  for (std::uint64_t written = 0; written < size;) {
    for (auto& word : block) word = random();
    const std::uint64_t count = std::min<std::uint64_t>(size - written, 1 << 20);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(count));
    written += count;
  }
}

// Writes the ten WAV files and the release body that carries them.
std::vector<fs::path> write_release(const fs::path& dir, const fs::path& body_path) {
  std::vector<fs::path> wavs;
  for (int i = 0; i < FILES; ++i) {
    wavs.push_back(dir / ("Track " + std::to_string(i + 1) + ".wav"));
    std::ofstream out(wavs.back(), std::ios::binary);
    write_random(out, FILE_BYTES, 1000 + static_cast<std::uint64_t>(i));
  }
  std::ofstream body(body_path, std::ios::binary);
  norta::test::FormBuilder form(BOUNDARY);
  form.field("songName", "Track 1")
      .field("artist", "林夕")
      .field("selectedArtists", norta::test::PICKED_ARTISTS)
      .field("audioCount", std::to_string(FILES))
      .field("languages", "9");
  for (const fs::path& wav : wavs) {
    body << form.file_head("audio", wav.filename().string(), "audio/wav").take();
    std::ifstream in(wav, std::ios::binary);
    body << in.rdbuf();
  }
  body << form.file("cover", "cover.png", "PNG")
              .file("contract", "合同.pdf", "%PDF-1.4")
              .end()
              .take();
  return wavs;
}

// What the service does with memory that the floor does not: the body read into a newly allocated
// buffer, its ten files written into a new folder. On a machine where first use of memory is
// slow (a virtual machine whose host takes freed pages back), this is most of the gap between
// the service and the floor; it is printed beside the ratio, not subtracted from it.
double fresh_memory_seconds(const fs::path& body_path, const fs::path& dir) {
  const auto start = Clock::now();
  const std::string body = norta::read_file_bytes(body_path);
  const fs::path folder = dir / "fresh";
  fs::create_directories(folder);
  for (int i = 0; i < FILES; ++i) {
    const std::size_t at = static_cast<std::size_t>(i) * FILE_BYTES;
    norta::write_file_bytes(folder / (std::to_string(i) + ".wav"),
                            std::string_view(body).substr(at, FILE_BYTES));
  }
  const double seconds = seconds_since(start);
  fs::remove_all(folder);
  return seconds;
}

// Milliseconds on the steady clock, which the service's child process shares with this one.
double monotonic_ms() {
  return std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count();
}

// The service in a child process, pointed at the simulator on `sim_port`.
// Clients that print each request's path (the query and the key's folder left out) with its start
// and end time.
norta::HttpClientFactory timed_clients() {
  class Timed final : public norta::HttpClient {
   public:
    explicit Timed(std::unique_ptr<norta::HttpClient> inner) : inner_(std::move(inner)) {}
    norta::HttpResponse perform(const norta::HttpRequest& request) override {
      const double start = monotonic_ms();
      norta::HttpResponse response = inner_->perform(request);
      std::string what = request.url.substr(0, request.url.find('?'));
      what = what.substr(what.find("://") + 3);
      std::printf("  [%10.1f %10.1f] %s %s\n", start, monotonic_ms(), request.method.c_str(),
                  what.substr(what.find('/')).c_str());
      std::fflush(stdout);
      return response;
    }

   private:
    std::unique_ptr<norta::HttpClient> inner_;
  };
  return [](const norta::HttpClientOptions& options) -> std::unique_ptr<norta::HttpClient> {
    return std::make_unique<Timed>(norta::make_http_client(options));
  };
}

// With `timeline`, every outbound request of the service is printed with its start and end
// (milliseconds since the service started), so gaps between them show where its time goes.
std::unique_ptr<norta::bench::ServerProcess> start_service_process(std::uint16_t sim_port,
                                                                   const fs::path& cookie_file,
                                                                   bool timeline) {
  return std::make_unique<norta::bench::ChildServer>([&](std::uint16_t& port) {
    norta::set_environment("HIKOON_COOKIE_FILE", cookie_file.string());
    norta::Settings settings;
    settings.base_url = "http://127.0.0.1:" + std::to_string(sim_port);
    settings.storage_scheme = "http";
    settings.storage_domain = "localhost:" + std::to_string(sim_port);
    settings.port = 0;
    auto context = std::make_shared<norta::RouteContext>(settings);
    if (timeline) context->client_factory = timed_clients();
    std::shared_ptr<norta::Server> server = norta::Server::start(context);
    port = server->port();
    return server;
  });
}

// A sink on loopback that reads each request's Content-Length body, drops it and answers 200.
class Sink {
 public:
  Sink() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 4) != 0) {
      throw std::runtime_error("sink cannot listen");
    }
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Sink() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    std::vector<char> buffer(1 << 20);
    for (;;) {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      std::string head;
      std::uint64_t left = 0;
      bool in_body = false;
      for (;;) {
        const ssize_t count = ::recv(client, buffer.data(), buffer.size(), 0);
        if (count <= 0) break;
        if (!in_body) {
          head.append(buffer.data(), static_cast<std::size_t>(count));
          const std::size_t end = head.find("\r\n\r\n");
          if (end == std::string::npos) continue;
          const std::size_t at = head.find("Content-Length: ");
          left = at == std::string::npos ? 0 : std::stoull(head.substr(at + 16));
          const std::uint64_t already = head.size() - end - 4;
          left -= std::min(left, already);
          in_body = true;
        } else {
          left -= std::min<std::uint64_t>(left, static_cast<std::uint64_t>(count));
        }
        if (in_body && left == 0) {
          const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
          (void)::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
          break;
        }
      }
      ::close(client);
    }
  }

  int fd_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const bool timeline = args.size() == 1 && args.front() == "--timeline";
  std::optional<norta::bench::WineService> wine;
  if (args.size() == 3 && args.front() == "--wine") {
    wine = norta::bench::WineService{args[1], args[2]};
  } else if (!args.empty() && !timeline) {
    std::fprintf(stderr, "usage: draft_bench [--timeline | --wine WINE_RUN SERVICE_EXE]\n");
    return 2;
  }
  const fs::path dir = fs::temp_directory_path() / "norta-draft-bench";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path body_path = dir / "release.body";
  const fs::path cookie_file = dir / "cookie.txt";
  std::ofstream(cookie_file) << norta::sim::DEMO_COOKIE;

  int exit_code = 0;
  try {
    // Both children are forked before this process starts a thread.
    norta::bench::ChildServer sim = norta::bench::start_sim_process();
    std::unique_ptr<norta::bench::ServerProcess> service;
    if (wine) {
      service = std::make_unique<norta::bench::ServiceProcess>(
          norta::bench::idle_service_command(wine, sim.port(), cookie_file));
      std::cout << "service: the Windows build under wine\n";
    } else {
      service = start_service_process(sim.port(), cookie_file, timeline);
    }
    const std::uint16_t sim_port = sim.port();
    const std::uint16_t service_port = service->port();
    const double idle_mib = static_cast<double>(service->resident_kib()) / 1024.0;
    norta::http_global_init();

    std::cout << "writing ten WAV files of " << FILE_BYTES / (1 << 20)
              << " MiB and the release body...\n"
              << std::flush;
    const std::vector<fs::path> wavs = write_release(dir, body_path);
    const std::uint64_t body_bytes = fs::file_size(body_path);
    const std::string content_type = norta::test::form_content_type(BOUNDARY);

    const std::string base_url = "http://127.0.0.1:" + std::to_string(sim_port);
    const norta::StorageEndpoint endpoint{"http", "localhost:" + std::to_string(sim_port),
                                          "ap-shanghai"};
    const std::string folder =
        norta::storage_folder(norta::local_calendar_time(std::chrono::system_clock::now()));
    Sink sink;

    double best_service = 1e9;
    double best_floor = 1e9;
    for (int round = 1; round <= ROUNDS; ++round) {
      const auto sink_start = Clock::now();
      norta::bench::run_curl(
          {"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-T", body_path.string(), "-X",
           "POST", "-H", "Content-Type: " + content_type,
           "http://127.0.0.1:" + std::to_string(sink.port()) + "/drafts"},
          "200");
      const double sink_seconds = seconds_since(sink_start);

      double puts_seconds = 0;
      for (const fs::path& wav : wavs) {
        const std::string key =
            folder + "/floor" + std::to_string(round) + "-" + wav.filename().string();
        puts_seconds += norta::bench::curl_put(
            endpoint, norta::bench::fetch_credentials(base_url, folder), key, wav);
      }
      const double floor = sink_seconds + puts_seconds;

      const auto start = Clock::now();
      if (timeline) std::printf("  [%10.1f] release sent\n", monotonic_ms());
      const std::string answer =
          norta::bench::run_curl({"curl", "-sS", "-T", body_path.string(), "-X", "POST", "-H",
                                  "Content-Type: " + content_type,
                                  "http://127.0.0.1:" + std::to_string(service_port) + "/drafts"},
                                 "");
      const double service_seconds = seconds_since(start);
      if (timeline) {
        std::printf("  [%10.1f] release answered\n", monotonic_ms());
      }
      const norta::Json reply = norta::parse_json(answer);
      const bool saved = reply.value("ok", false);
      const double fresh_seconds = fresh_memory_seconds(body_path, dir);

      std::printf(
          "round %d: service %.2f s (%.0f MiB/s)%s; floor %.2f s = sink %.2f s + %d x curl -T "
          "%.2f s; ratio %.3f; 1 GiB read into new memory and written as ten files: %.2f s\n",
          round, service_seconds, body_bytes / 1048576.0 / service_seconds,
          saved ? "" : (" FAILED: " + answer).c_str(), floor, sink_seconds, FILES, puts_seconds,
          service_seconds / floor, fresh_seconds);
      if (!saved) exit_code = 1;
      best_service = std::min(best_service, service_seconds);
      best_floor = std::min(best_floor, floor);
    }

    const double peak_mib = static_cast<double>(service->stop()) / 1024.0;
    const double ratio = best_service / best_floor;
    std::printf("best: service %.2f s, floor %.2f s, ratio %.3f (target <= 1.3)\n", best_service,
                best_floor, ratio);
    std::printf(
        "service peak resident memory: %.0f MiB, idle %.0f MiB: %.0f MiB above idle (target <= "
        "96 MiB), body %.0f MiB\n",
        peak_mib, idle_mib, peak_mib - idle_mib, body_bytes / 1048576.0);
    if (ratio > 1.3 || peak_mib - idle_mib > 96) exit_code = 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "draft_bench: %s\n", error.what());
    exit_code = 1;
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return exit_code;
}
