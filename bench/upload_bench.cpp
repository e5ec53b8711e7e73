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
#include <random>
#include <string>
#include <vector>

#include "common/json.h"
#include "hikoon/cos_signer.h"
#include "hikoon/material_upload.h"
#include "hikoon/storage_client.h"
#include "platform/hashing.h"
#include "platform/http_client.h"
#include "sim/hikoon_sim.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t FILE_BYTES = std::uint64_t{1} << 30;
constexpr int ROUNDS = 2;

// Starts the simulator in a child process; returns its pid and port. The child serves until
// `stop_fd`'s other end is closed.
std::pair<pid_t, std::uint16_t> start_sim_process(int& stop_write_fd) {
  int port_pipe[2];
  int stop_pipe[2];
  if (pipe(port_pipe) != 0 || pipe(stop_pipe) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    close(port_pipe[0]);
    close(stop_pipe[1]);
    {
      norta::sim::HikoonSim sim;
      const std::uint16_t port = sim.port();
      if (write(port_pipe[1], &port, sizeof port) != sizeof port) _exit(2);
      close(port_pipe[1]);
      char byte;
      while (read(stop_pipe[0], &byte, 1) > 0) {
      }
    }
    _exit(0);
  }
  close(port_pipe[1]);
  close(stop_pipe[0]);
  std::uint16_t port = 0;
  if (read(port_pipe[0], &port, sizeof port) != sizeof port) throw std::runtime_error("no port");
  close(port_pipe[0]);
  stop_write_fd = stop_pipe[1];
  return {pid, port};
}

std::string make_file(const std::filesystem::path& path) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 random(42);
  std::vector<std::uint64_t> block((1 << 20) / sizeof(std::uint64_t));
  norta::Md5 md5;
  for (std::uint64_t written = 0; written < FILE_BYTES; written += 1 << 20) {
    for (auto& word : block) word = random();
    out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
    md5.update(block.data(), 1 << 20);
  }
  return norta::to_hex(md5.finish());
}

norta::HttpHeaders hikoon_headers(const std::string& base_url) {
  return {{"Cookie", norta::sim::DEMO_COOKIE},
          {"X-CSRF-TOKEN", norta::sim::DEMO_CSRF_TOKEN},
          {"Accept", "application/json"},
          {"Content-Type", "application/json"},
          {"Referer", base_url + "/vue/index.html#/albums/create"},
          {"User-Agent", "Mozilla/5.0"}};
}

norta::StorageCredentials fetch_credentials(const std::string& base_url,
                                            const std::string& folder) {
  auto client = norta::make_http_client({});
  norta::HttpRequest request;
  request.url = base_url + "/file/getCosToken?" +
                norta::encode_query({{"dir", folder}, {"type", "material"}});
  request.headers = hikoon_headers(base_url);
  const norta::Json answer = norta::parse_json(client->perform(request).body);
  const norta::Json& credentials = answer.at("data").at("credentials");
  return {credentials.at("tmpSecretId").get<std::string>(),
          credentials.at("tmpSecretKey").get<std::string>(),
          credentials.at("sessionToken").get<std::string>()};
}

// Asks the simulator to register the object, which it accepts only when what it stored has this
// size and MD5.
bool stored_intact(const std::string& base_url, const std::string& folder, const std::string& host,
                   const std::string& key, const std::string& md5) {
  norta::StoredMaterial material{"bench.wav", folder, key, host + "/" + key, FILE_BYTES, md5};
  auto client = norta::make_http_client({});
  norta::HttpRequest request;
  request.method = "POST";
  request.url = base_url + "/legal/upload/saveFile";
  request.headers = hikoon_headers(base_url);
  request.body =
      norta::write_json(norta::registration_record(norta::MaterialKind::audio(), material),
                        norta::JsonEscape::kAllNonAscii);
  const norta::Json answer = norta::parse_json(client->perform(request).body);
  return norta::is_numeric_zero(norta::find_member(answer, "code"));
}

double curl_put(const norta::StorageEndpoint& endpoint,
                const norta::StorageCredentials& credentials, const std::string& key,
                const std::filesystem::path& path) {
  const std::string host = endpoint.host(norta::MATERIAL_BUCKET);
  const std::int64_t now = std::time(nullptr);
  const norta::SignPairs headers = {{"Host", host},
                                    {"Content-Length", std::to_string(FILE_BYTES)},
                                    {"Content-Type", "audio/x-wav"},
                                    {"x-cos-security-token", credentials.session_token}};
  const std::string authorization =
      norta::cos_sign(credentials, {now - 60, now + 3600}, {"PUT", "/" + key, {}, headers})
          .authorization;
  std::vector<std::string> args = {"curl", "-sS",          "-o", "/dev/null",
                                   "-w",   "%{http_code}", "-T", path.string()};
  for (const auto& [name, value] : headers) {
    if (name != "Host" && name != "Content-Length") {
      args.push_back("-H");
      args.push_back(name + ": " + value);
    }
  }
  args.push_back("-H");
  args.push_back("Authorization: " + authorization);
  args.push_back(endpoint.scheme + "://" + host + norta::cos_object_path(key));

  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execvp("curl", argv.data());
    _exit(127);
  }
  close(out[1]);
  char status[8] = {};
  const ssize_t got = read(out[0], status, sizeof status - 1);
  close(out[0]);
  int exit_status = 0;
  waitpid(pid, &exit_status, 0);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (got <= 0 || std::string(status) != "200" || exit_status != 0) {
    throw std::runtime_error("curl -T failed with status " + std::string(status));
  }
  return seconds;
}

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
  int stop_fd = -1;
  pid_t sim_pid = -1;
  int exit_code = 0;
  try {
    const auto [pid, port] = start_sim_process(stop_fd);
    sim_pid = pid;
    const std::string base_url = "http://127.0.0.1:" + std::to_string(port);
    std::cout << "writing a 1 GiB file...\n" << std::flush;
    const std::string md5 = make_file(path);

    std::tm today{};
    const std::time_t now = std::time(nullptr);
    localtime_r(&now, &today);
    const std::string folder = norta::storage_folder(today);
    const norta::StorageEndpoint endpoint{"http", "localhost:" + std::to_string(port),
                                          "ap-shanghai"};
    const std::string host = endpoint.host(norta::MATERIAL_BUCKET);

    double best_curl = 1e9;
    double best_client = 1e9;
    for (int round = 1; round <= ROUNDS; ++round) {
      const std::string curl_key = folder + "/curl" + std::to_string(round) + ".wav";
      const double curl_seconds =
          curl_put(endpoint, fetch_credentials(base_url, folder), curl_key, path);
      const bool curl_ok = stored_intact(base_url, folder, host, curl_key, md5);

      const std::string client_key = folder + "/client" + std::to_string(round) + ".wav";
      norta::StorageClient client(endpoint, fetch_credentials(base_url, folder));
      const auto start = Clock::now();
      client.upload_file(norta::MATERIAL_BUCKET, client_key, path, "audio/x-wav");
      const double client_seconds = std::chrono::duration<double>(Clock::now() - start).count();
      const bool client_ok = stored_intact(base_url, folder, host, client_key, md5);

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
  if (stop_fd >= 0) close(stop_fd);
  if (sim_pid > 0) waitpid(sim_pid, nullptr, 0);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return exit_code;
}
