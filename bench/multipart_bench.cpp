// The release form reader with a 1 GiB body of ten files and a dozen fields, in one run:
//   1. receiving it over loopback into the service (curl -T … -X POST), which writes the files to
//      a folder and hashes them as they arrive, against curl sending the same file to a sink that
//      writes the body to a file in the same temporary folder and takes its MD5 in the same pass
//      (target: at least 0.5 of that sink's throughput); a sink that discards the body is
//      measured too, for information;
//   2. peak resident memory (VmHWM) of the whole request, whose files go to a folder as they
//      arrive (target: below idle + 64 MiB);
//   3. the splitter fed the body from memory in 1 MiB blocks, its files dropped, against one
//      memmem pass for the delimiter over the same buffer (target: ratio at most 1.5).
// Needs about 2 GiB in TMPDIR (default /tmp) and about 1.2 GiB of memory; prints its figures.
// MULTIPART_BENCH_ROUNDS (default 5) sets how often each loopback transfer runs; the verdict uses
// the median of the per-round ratios, since single runs on a VM vary by a factor of two.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/ascii.h"
#include "common/settings.h"
#include "platform/hashing.h"
#include "platform/temp_folder.h"
#include "service/multipart_reader.h"
#include "service/server.h"
#include "support/release_form.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double MIB = 1024.0 * 1024.0;
constexpr std::string_view BOUNDARY = "----WebKitFormBoundaryN0rtaBench7x9Q";
constexpr int FILE_COUNT = 10;
constexpr int FIELD_COUNT = 12;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) {
      return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
    }
  }
  return -1;
}

// Resets VmHWM to the current resident size.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Writes the form to `path`, exactly `total` bytes, without holding it in memory.
void write_form(const std::filesystem::path& path, std::uint64_t total) {
  norta::test::FormBuilder form(BOUNDARY);
  for (int i = 0; i < FIELD_COUNT; ++i) {
    form.field("field" + std::to_string(i), "值 " + std::to_string(i * 7919));
  }
  const std::string fields = form.take();
  // Each head after the first begins with the line end that closes the file before it.
  std::vector<std::string> heads;
  for (int i = 0; i < FILE_COUNT; ++i) {
    heads.push_back(
        form.file_head("audio", "曲目 " + std::to_string(i) + ".wav", "audio/wav").take());
  }
  const std::string tail = form.end().take();
  std::uint64_t overhead = fields.size() + tail.size();
  for (const auto& head : heads) overhead += head.size();
  const std::uint64_t payload_each = (total - overhead) / FILE_COUNT;

  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << fields;
  std::vector<char> block(1 << 20);
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  std::uint64_t written = fields.size();
  for (int i = 0; i < FILE_COUNT; ++i) {
    out << heads[i];
    written += heads[i].size();
    std::uint64_t left = i + 1 < FILE_COUNT ? payload_each : total - written - tail.size();
    while (left > 0) {
      for (std::size_t j = 0; j < block.size(); j += 8) {  // xorshift: audio-like noise
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        std::memcpy(block.data() + j, &state, 8);
      }
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
      out.write(block.data(), static_cast<std::streamsize>(n));
      left -= n;
      written += n;
    }
  }
  out << tail;
  if (!out) throw std::runtime_error("cannot write the bench body");
}

// Reads a request's header, answers Expect: 100-continue, takes Content-Length bytes, then
// answers 200: discarded, or, when `file` is given, written to it (made anew for each request and
// removed after it) and hashed with MD5. Serves one connection at a time until stopped.
class DiscardSink {
 public:
  explicit DiscardSink(std::filesystem::path file = {}) : file_(std::move(file)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 4) != 0) {
      throw std::runtime_error("sink: cannot listen");
    }
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~DiscardSink() {
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    std::vector<char> buffer(1 << 20);
    while (true) {
      const int client = accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      std::string head;
      ssize_t n = 0;
      while (head.find("\r\n\r\n") == std::string::npos &&
             (n = recv(client, buffer.data(), buffer.size(), 0)) > 0) {
        head.append(buffer.data(), static_cast<std::size_t>(n));
      }
      const std::size_t end = head.find("\r\n\r\n");
      if (end != std::string::npos) {
        const std::string lower = norta::ascii_lower(std::string_view(head).substr(0, end));
        const std::size_t at = lower.find("content-length:");
        std::uint64_t left =
            at == std::string::npos ? 0 : std::strtoull(lower.c_str() + at + 15, nullptr, 10);
        if (lower.find("expect: 100-continue") != std::string::npos) {
          const std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
          send(client, cont.data(), cont.size(), MSG_NOSIGNAL);
        }
        const int out = file_.empty()
                            ? -1
                            : ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        norta::Md5 md5;
        const auto keep = [out, &md5](const char* bytes, std::size_t count) {
          if (out < 0) return;
          if (::write(out, bytes, count) != static_cast<ssize_t>(count)) {
            throw std::runtime_error("sink: cannot write");
          }
          md5.update(bytes, count);
        };
        const std::size_t early = std::min<std::uint64_t>(left, head.size() - end - 4);
        keep(head.data() + end + 4, early);
        left -= early;
        while (left > 0 && (n = recv(client, buffer.data(), buffer.size(), 0)) > 0) {
          const std::size_t count = std::min<std::uint64_t>(left, static_cast<std::uint64_t>(n));
          keep(buffer.data(), count);
          left -= count;
        }
        if (out >= 0) {
          (void)md5.finish();
          ::close(out);
          std::filesystem::remove(file_);
        }
        const std::string_view ok =
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        send(client, ok.data(), ok.size(), MSG_NOSIGNAL);
      }
      close(client);
    }
  }

  std::filesystem::path file_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Seconds curl took to send the file (curl -T file -X POST), or a negative number on failure.
double curl_upload(const std::filesystem::path& file, std::uint16_t port) {
  const std::string command =
      "curl -sS -o /dev/null -w '%{http_code}' -T '" + file.string() +
      "' -X POST -H 'Content-Type: " + norta::test::form_content_type(BOUNDARY) +
      "' http://127.0.0.1:" + std::to_string(port) + "/drafts";
  const auto start = Clock::now();
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char code[16] = {};
  const std::size_t got = std::fread(code, 1, sizeof code - 1, pipe);
  const int status = pclose(pipe);
  const double elapsed = seconds_since(start);
  if (status != 0 || std::string(code, got) != "200") {
    std::printf("  curl failed (exit %d, HTTP %s)\n", status, std::string(code, got).c_str());
    return -1;
  }
  return elapsed;
}

// Takes the files' bytes and drops them.
class DroppingSink final : public norta::FormPartSink {
 public:
  void file_begun(std::string_view, std::string_view) override {}
  void file_bytes(std::string_view) override {}
  norta::FormFile file_ended() override { return {}; }
  void file_dropped() override {}
};

struct ParseOutcome {
  std::atomic<long> peak_kib{0};
  std::atomic<int> files{0};
  std::atomic<int> fields{0};
};

}  // namespace

int main() {
  const std::uint64_t total = norta::MAX_UPLOAD_BYTES;
  const char* tmp = std::getenv("TMPDIR");
  const std::filesystem::path folder = std::filesystem::path(tmp != nullptr ? tmp : "/tmp") /
                                       ("multipart-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  const auto body_path = folder / "form.bin";
  const char* rounds_text = std::getenv("MULTIPART_BENCH_ROUNDS");
  const int rounds = rounds_text != nullptr ? std::max(1, std::atoi(rounds_text)) : 5;

  std::printf("multipart_bench: %.0f MiB body, %d files, %d fields, boundary %zu bytes\n",
              total / MIB, FILE_COUNT, FIELD_COUNT, BOUNDARY.size() + 2);
  write_form(body_path, total);

  // 1 and 2: loopback. Runs first, while the process holds no large buffer of its own.
  ParseOutcome outcome;
  norta::Settings settings = norta::build_settings();
  settings.port = 0;
  auto server = norta::Server::start(settings, [&](const norta::Request& request) {
    norta::TempFolder files_folder = norta::TempFolder::create("norta-multipart-bench-");
    const norta::MultipartForm form =
        norta::parse_multipart(request, {files_folder.path(), std::uint64_t{8} << 20, {}});
    outcome.files =
        static_cast<int>(form.files().count("audio") ? form.files().at("audio").size() : 0);
    outcome.fields = static_cast<int>(form.fields().size());
    outcome.peak_kib = status_kib("VmHWM:");
    return norta::Response{200, norta::Json::object({{"ok", true}})};
  });
  // In the same temporary location as the service's request folders.
  const norta::TempFolder sink_folder = norta::TempFolder::create("norta-multipart-bench-sink-");
  DiscardSink sink(sink_folder.path() / "body");
  DiscardSink discard;

  double best_sink = 0;
  double best_discard = 0;
  double best_service = 0;
  std::vector<double> ratios;
  long peak_kib = 0;
  const long base_kib = status_kib("VmRSS:");
  for (int round = 0; round < rounds; ++round) {
    const double discard_seconds = curl_upload(body_path, discard.port());
    const double sink_seconds = curl_upload(body_path, sink.port());
    reset_peak_rss();
    const double service_seconds = curl_upload(body_path, server->port());
    peak_kib = std::max(peak_kib, outcome.peak_kib.load());
    const double discard_rate = discard_seconds > 0 ? total / MIB / discard_seconds : 0;
    const double sink_rate = sink_seconds > 0 ? total / MIB / sink_seconds : 0;
    const double service_rate = service_seconds > 0 ? total / MIB / service_seconds : 0;
    std::printf(
        "  round %d: curl -> discarding sink %.0f MiB/s; curl -> writing+MD5 sink %.0f MiB/s (%.2f "
        "s); "
        "curl -> service + parse_multipart %.0f MiB/s (%.2f s); %d files, %d fields\n",
        round + 1, discard_rate, sink_rate, sink_seconds, service_rate, service_seconds,
        outcome.files.load(), outcome.fields.load());
    if (sink_rate > 0) ratios.push_back(service_rate / sink_rate);
    best_sink = std::max(best_sink, sink_rate);
    best_discard = std::max(best_discard, discard_rate);
    best_service = std::max(best_service, service_rate);
  }
  server.reset();
  std::sort(ratios.begin(), ratios.end());
  const double median_ratio = ratios.empty() ? 0 : ratios[ratios.size() / 2];
  std::printf(
      "loopback receive: service/writing+MD5 sink ratio median of %zu rounds %.2f (target >= 0.50) "
      "%s; best service %.0f MiB/s vs best writing+MD5 sink %.0f MiB/s (ratio of bests %.2f); best "
      "discarding sink %.0f MiB/s\n",
      ratios.size(), median_ratio, median_ratio >= 0.5 ? "PASS" : "MISS", best_service, best_sink,
      best_sink > 0 ? best_service / best_sink : 0, best_discard);
  const double peak_mib = peak_kib / 1024.0;
  const double limit_mib = base_kib / 1024.0 + 64;
  std::printf(
      "peak resident memory during the request (VmHWM): %.0f MiB (idle before: %.0f MiB); "
      "limit idle + 64 MiB = %.0f MiB %s\n",
      peak_mib, base_kib / 1024.0, limit_mib, peak_mib < limit_mib ? "PASS" : "MISS");

  // 3: splitting from memory against one memmem pass over the same buffer.
  std::string body;
  {
    std::ifstream in(body_path, std::ios::binary);
    body.resize(static_cast<std::size_t>(total));
    in.read(body.data(), static_cast<std::streamsize>(total));
    body.resize(static_cast<std::size_t>(in.gcount()));
  }
  std::filesystem::remove_all(folder);
  const std::string_view bytes = body;
  const std::string delimiter = "--" + std::string(BOUNDARY);

  double best_memmem = 1e9;
  double best_split = 1e9;
  std::size_t hits = 0;
  std::size_t parts = 0;
  for (int i = 0; i < 3; ++i) {
    auto start = Clock::now();
    hits = 0;
    for (const char* at = bytes.data(); at != nullptr;) {
      const std::size_t left = static_cast<std::size_t>(bytes.data() + bytes.size() - at);
      const void* hit = memmem(at, left, delimiter.data(), delimiter.size());
      if (hit == nullptr) break;
      ++hits;
      at = static_cast<const char*>(hit) + delimiter.size();
    }
    best_memmem = std::min(best_memmem, seconds_since(start));

    start = Clock::now();
    DroppingSink dropping;
    norta::MultipartParser parser(BOUNDARY, dropping);
    for (std::size_t at = 0; at < bytes.size(); at += norta::READ_BLOCK_BYTES) {
      parser.feed(bytes.substr(at, norta::READ_BLOCK_BYTES));
    }
    parser.finish();
    best_split = std::min(best_split, seconds_since(start));
    parts = parser.fields().size() +
            (parser.files().count("audio") ? parser.files().at("audio").size() : 0);
  }
  const double split_ratio = best_split / best_memmem;
  std::printf(
      "in-memory split: MultipartParser %.3f s (%.0f MiB/s, %zu parts) vs one memmem "
      "pass %.3f s (%.0f MiB/s, %zu delimiters), best of 3 -> ratio %.2f (target <= 1.50) "
      "%s\n",
      best_split, total / MIB / best_split, parts, best_memmem, total / MIB / best_memmem, hits,
      split_ratio, split_ratio <= 1.5 ? "PASS" : "MISS");
  return 0;
}
