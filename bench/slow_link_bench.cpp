// Slow-link benchmark: one 24 MiB audio file to hikoon-sim's object store over a slowed link
// (each connection read at 1 MiB/s, 50 ms added to every storage answer), three ways through the
// storage client: its own settings (8 MiB parts, 5 in flight, one PUT up to 16 MiB), a single PUT,
// and the storage vendor's SDK defaults for its file upload (1 MiB parts, 5 in flight). Prints
// each time and whether the object arrived intact; exits 1 when one did not.
//
// The simulator caps each connection, which is how a link with a long round trip and a bounded
// window behaves (and how a per-connection shaper behaves); on one shared uplink whose capacity is
// the bottleneck, parallel parts share it instead and no split wins more than the link's rate. On
// loopback the sender's socket buffer (megabytes) empties long after its last write, so the
// client waits that long for the answer: the 30 s bounds on each wait stay far from it here.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "hikoon/material_upload.h"
#include "hikoon/storage_client.h"
#include "platform/clock.h"
#include "platform/hashing.h"
#include "sim/hikoon_sim.h"

namespace {

constexpr std::uint64_t FILE_BYTES = std::uint64_t{24} << 20;
constexpr std::uint64_t LINK_BYTES_PER_SECOND = std::uint64_t{1} << 20;
constexpr std::chrono::milliseconds LINK_LATENCY{50};

}  // namespace

int main() {
  norta::http_global_init();
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / "norta-slow-link-bench";
  std::filesystem::create_directories(dir);
  const std::filesystem::path path = dir / "slow-link.wav";
  int exit_code = 0;
  try {
    norta::sim::SimOptions options;
    options.record_requests = false;
    options.storage_link = {LINK_BYTES_PER_SECOND, LINK_LATENCY};
    norta::sim::HikoonSim sim(options);
    const std::string md5 = norta::bench::write_random_file(path, FILE_BYTES, 7);
    const std::string folder =
        norta::storage_folder(norta::local_calendar_time(std::chrono::system_clock::now()));
    const norta::StorageEndpoint endpoint{"http", "localhost:" + std::to_string(sim.port()),
                                          "ap-shanghai"};

    norta::UploadOptions one_put;
    one_put.multipart_threshold = FILE_BYTES;
    norta::UploadOptions sdk_defaults;
    sdk_defaults.multipart_threshold = std::uint64_t{1} << 20;
    sdk_defaults.part_size = std::uint64_t{1} << 20;
    sdk_defaults.max_parts_in_flight = 5;
    const std::pair<const char*, norta::UploadOptions> ways[] = {
        {"storage client (8 MiB parts, 5 in flight)", norta::UploadOptions{}},
        {"one PUT", one_put},
        {"SDK defaults (1 MiB parts, 5 in flight)", sdk_defaults},
    };
    std::printf("slow link: 24 MiB file, each connection 1 MiB/s, +50 ms per storage answer\n");
    int round = 0;
    for (const auto& [label, upload_options] : ways) {
      const std::string key = folder + "/slow" + std::to_string(++round) + ".wav";
      norta::StorageClient client(endpoint, norta::bench::fetch_credentials(sim.base_url(), folder),
                                  {}, upload_options);
      const auto start = std::chrono::steady_clock::now();
      client.upload_file(norta::MATERIAL_BUCKET, key, path, "audio/x-wav");
      const double seconds = norta::bench::seconds_since(start);
      const bool intact =
          norta::bench::stored_intact(sim.base_url(), folder, endpoint, key, FILE_BYTES, md5);
      std::printf("  %-44s %6.2f s  %5.2f MiB/s%s\n", label, seconds, 24 / seconds,
                  intact ? "" : "  NOT STORED INTACT");
      if (!intact) exit_code = 1;
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "slow_link_bench: %s\n", error.what());
    exit_code = 1;
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return exit_code;
}
