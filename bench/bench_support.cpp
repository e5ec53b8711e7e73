#include "bench/bench_support.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

#include "common/json.h"
#include "hikoon/material_upload.h"
#include "platform/hashing.h"
#include "platform/http_client.h"
#include "sim/hikoon_sim.h"

namespace norta::bench {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

HttpHeaders hikoon_headers(const std::string& base_url) {
  return {{"Cookie", sim::DEMO_COOKIE},
          {"X-CSRF-TOKEN", sim::DEMO_CSRF_TOKEN},
          {"Accept", "application/json"},
          {"Content-Type", "application/json"},
          {"Referer", base_url + "/vue/index.html#/albums/create"},
          {"User-Agent", "Mozilla/5.0"}};
}

std::string write_random_file(const std::filesystem::path& path, std::uint64_t bytes,
                              std::uint64_t seed) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 random(seed);
  std::vector<std::uint64_t> block((1 << 20) / sizeof(std::uint64_t));
  Md5 md5;
  for (std::uint64_t written = 0; written < bytes; written += 1 << 20) {
    for (auto& word : block) word = random();
    out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
    md5.update(block.data(), 1 << 20);
  }
  return to_hex(md5.finish());
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

ChildServer::ChildServer(const Start& start) {
  int port_pipe[2];
  int stop_pipe[2];
  if (pipe(port_pipe) != 0 || pipe(stop_pipe) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    close(port_pipe[0]);
    close(stop_pipe[1]);
    {
      std::uint16_t port = 0;
      const std::shared_ptr<void> server = start(port);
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
  stop_fd_ = stop_pipe[1];
  const bool started = read(port_pipe[0], &port_, sizeof port_) == sizeof port_;
  close(port_pipe[0]);
  if (!started) {
    stop();
    throw std::runtime_error("the child server did not start");
  }
}

ChildServer::~ChildServer() { stop(); }

long ChildServer::resident_kib() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

long ChildServer::stop() {
  if (pid_ <= 0) return 0;
  close(stop_fd_);
  rusage usage{};
  int status = 0;
  wait4(pid_, &status, 0, &usage);
  pid_ = -1;
  return usage.ru_maxrss;
}

ChildServer start_sim_process() {
  return ChildServer([](std::uint16_t& port) {
    sim::SimOptions options;
    options.record_requests = false;
    auto sim = std::make_shared<sim::HikoonSim>(options);
    port = sim->port();
    return sim;
  });
}

std::string run_curl(std::vector<std::string> args, const std::string& expected_stdout) {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execvp("curl", argv.data());
    _exit(127);
  }
  close(out[1]);
  std::string output;
  char block[4096];
  for (ssize_t got; (got = read(out[0], block, sizeof block)) > 0;) {
    output.append(block, static_cast<std::size_t>(got));
  }
  close(out[0]);
  int exit_status = 0;
  waitpid(pid, &exit_status, 0);
  if (exit_status != 0 || (!expected_stdout.empty() && output != expected_stdout)) {
    throw std::runtime_error("curl failed: " + output.substr(0, 200));
  }
  return output;
}

StorageCredentials fetch_credentials(const std::string& base_url, const std::string& folder) {
  auto client = make_http_client({});
  HttpRequest request;
  request.url =
      base_url + "/file/getCosToken?" + encode_query({{"dir", folder}, {"type", "material"}});
  request.headers = hikoon_headers(base_url);
  const Json answer = parse_json(client->perform(request).body);
  const Json& credentials = answer.at("data").at("credentials");
  return {credentials.at("tmpSecretId").get<std::string>(),
          credentials.at("tmpSecretKey").get<std::string>(),
          credentials.at("sessionToken").get<std::string>()};
}

double curl_put(const StorageEndpoint& endpoint, const StorageCredentials& credentials,
                const std::string& key, const std::filesystem::path& path) {
  const std::string host = endpoint.host(MATERIAL_BUCKET);
  const std::int64_t now = std::time(nullptr);
  const std::string content_md5 = base64_encode(md5_file(path));
  const SignPairs headers = {{"Host", host},
                             {"Content-Length", std::to_string(std::filesystem::file_size(path))},
                             {"Content-Type", "audio/x-wav"},
                             {"Content-MD5", content_md5},
                             {"x-cos-security-token", credentials.session_token}};
  const std::string authorization =
      cos_sign(credentials, {now - 60, now + 3600}, {"PUT", "/" + key, {}, headers}).authorization;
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
  args.push_back(endpoint.scheme + "://" + host + cos_object_path(key));
  const auto start = Clock::now();
  run_curl(std::move(args), "200");
  return seconds_since(start);
}

bool stored_intact(const std::string& base_url, const std::string& folder,
                   const StorageEndpoint& endpoint, const std::string& key, std::uint64_t size,
                   const std::string& md5) {
  const std::string host = endpoint.host(MATERIAL_BUCKET);
  const StoredMaterial material{"bench.wav", folder, key, host + "/" + key, size, md5};
  auto client = make_http_client({});
  HttpRequest request;
  request.method = "POST";
  request.url = base_url + "/legal/upload/saveFile";
  request.headers = hikoon_headers(base_url);
  request.body =
      write_json(registration_record(MaterialKind::audio(), material), JsonEscape::kAllNonAscii);
  const Json answer = parse_json(client->perform(request).body);
  return is_numeric_zero(find_member(answer, "code"));
}

}  // namespace norta::bench
