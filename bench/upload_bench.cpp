// Upload benchmark: a 1 GiB file to hikoon-sim over loopback, through the storage client (with
// its default settings) and through `curl -T` in a single PUT to the same endpoint, alternately,
// in one run. The simulator runs in a child process so that this process's peak resident memory
// is the client's alone.
//
// Targets: the client's best time at most 1.1 times curl's best time; the client's peak resident
// memory under 128 MiB. Prints the figures; exits 1 when a target is missed.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "common/json.h"
#include "hikoon/cos_signer.h"
#include "hikoon/material_upload.h"
#include "hikoon/storage_client.h"
#include "platform/clock.h"
#include "platform/hashing.h"
#include "platform/http_client.h"
#include "sim/hikoon_sim.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t FILE_BYTES = std::uint64_t{1} << 30;
constexpr int ROUNDS = 2;

long peak_resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace

int main() {
  norta::http_global_init();
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "norta-upload-bench";
  std::filesystem::create_directories(dir);
  const std::filesystem::path path = dir / "bench-1g.wav";
  int exit_code = 0;
  try {
    norta::bench::ChildServer sim = norta::bench::start_sim_process();
    const std::uint16_t port = sim.port();
    const std::string base_url = "http://127.0.0.1:" + std::to_string(port);
    std::cout << "writing a 1 GiB file...\n" << std::flush;
    const std::string md5 = norta::bench::write_random_file(path, FILE_BYTES, 42);

    const std::string folder =
        norta::storage_folder(norta::local_calendar_time(std::chrono::system_clock::now()));
    const norta::StorageEndpoint endpoint{"http", "localhost:" + std::to_string(port),
                                          "ap-shanghai"};

    double best_curl = 1e9;
    double best_client = 1e9;
    for (int round = 1; round <= ROUNDS; ++round) {
      const std::string curl_key = folder + "/curl" + std::to_string(round) + ".wav";
      const double curl_seconds = norta::bench::curl_put(
          endpoint, norta::bench::fetch_credentials(base_url, folder), curl_key, path);
      const bool curl_ok =
          norta::bench::stored_intact(base_url, folder, endpoint, curl_key, FILE_BYTES, md5);

      const std::string client_key = folder + "/client" + std::to_string(round) + ".wav";
      norta::StorageClient client(endpoint, norta::bench::fetch_credentials(base_url, folder));
      const auto start = Clock::now();
      client.upload_file(norta::MATERIAL_BUCKET, client_key, path, "audio/x-wav");
      const double client_seconds = std::chrono::duration<double>(Clock::now() - start).count();
      const bool client_ok =
          norta::bench::stored_intact(base_url, folder, endpoint, client_key, FILE_BYTES, md5);

      std::printf("round %d: curl -T %.2f s (%.0f MiB/s)%s, storage client %.2f s (%.0f MiB/s)%s\n",
                  round, curl_seconds, 1024 / curl_seconds, curl_ok ? "" : " NOT STORED INTACT",
                  client_seconds, 1024 / client_seconds, client_ok ? "" : " NOT STORED INTACT");
      if (!curl_ok || !client_ok) exit_code = 1;
      best_curl = std::min(best_curl, curl_seconds);
      best_client = std::min(best_client, client_seconds);
    }
    const double ratio = best_client / best_curl;
    const long peak_kib = peak_resident_kib();
    std::printf("best: curl -T %.2f s, storage client %.2f s, ratio %.3f (target <= 1.1)\n",
                best_curl, best_client, ratio);
    std::printf("client peak resident memory: %.1f MiB (target < 128 MiB)\n", peak_kib / 1024.0);
    if (ratio > 1.1 || peak_kib < 0 || peak_kib >= 128 * 1024) exit_code = 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "upload_bench: %s\n", error.what());
    exit_code = 1;
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return exit_code;
}
