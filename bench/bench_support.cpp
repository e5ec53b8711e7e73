/*
 * Runs servers and curl as child processes and makes the signed storage calls that the benchmarks
 * time. Both server classes follow one protocol: the constructor blocks until the child has
 * reported its port through a pipe, and stop() closes the pipe the child waits on, reaps it and
 * returns its peak memory. An upload goes from fetch_credentials, through signing in curl_put, to
 * a curl child started by run_curl; stored_intact then checks the stored object against the size
 * and MD5 the caller kept, for example from write_random_file.
 */
#include "bench/bench_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>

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
  // 131,072 words of 8 bytes make one 1 MiB block, reused for each write. The loop emits whole
  // blocks, which is why the size has to be a multiple of 1 MiB: 1.5 MiB would yield a 2 MiB file.
  std::vector<std::uint64_t> block((1 << 20) / sizeof(std::uint64_t));
  Md5 md5;
  for (std::uint64_t written = 0; written < bytes; written += 1 << 20) {
    for (auto& word : block) word = random();
    out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
    // Hashes the block while it is still in memory, so the file need not be read back.
    md5.update(block.data(), 1 << 20);
  }
  return to_hex(md5.finish());
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Two pipes link the processes: port_pipe carries the port number up to the parent, stop_pipe
// tells the child to end when its write end closes. No byte is ever sent on stop_pipe.
ChildServer::ChildServer(const Start& start) {
  int port_pipe[2];
  int stop_pipe[2];
  if (pipe(port_pipe) != 0 || pipe(stop_pipe) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    close(port_pipe[0]);
    // The child has to drop its own copy of the write end; while it held one, the read below would
    // never see end of file and stop() would wait forever.
    close(stop_pipe[1]);
    {
      std::uint16_t port = 0;
      // Lives in the inner block so that it is released before _exit, which runs no destructors
      // for locals.
      const std::shared_ptr<void> server = start(port);
      if (write(port_pipe[1], &port, sizeof port) != sizeof port) _exit(2);
      close(port_pipe[1]);
      char byte;
      while (read(stop_pipe[0], &byte, 1) > 0) {
      }
    }
    // _exit rather than exit or return: the child must not run the parent's exit handlers, flush
    // its copied stdio buffers or carry on in the caller's code.
    _exit(0);
  }
  // With this copy closed, a child that dies before reporting its port ends the read below with 0
  // bytes instead of blocking it.
  close(port_pipe[1]);
  close(stop_pipe[0]);
  stop_fd_ = stop_pipe[1];
  const bool started = read(port_pipe[0], &port_, sizeof port_) == sizeof port_;
  close(port_pipe[0]);
  if (!started) {
    // A constructor that throws gets no destructor call, so the child is reaped here.
    stop();
    throw std::runtime_error("the child server did not start");
  }
}

ChildServer::~ChildServer() { stop(); }

long status_field(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The colon keeps a name from matching a longer field that begins with it. For "VmRSS:   1234
    // kB", stol skips the blanks and stops at the unit, giving 1234.
    if (line.starts_with(name + ":")) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

long ServerProcess::resident_kib() const { return std::max(0L, status_field(pid(), "VmRSS")); }

long ChildServer::stop() {
  if (pid_ <= 0) return 0;
  // Must come before wait4: the child leaves its read loop only on this close.
  close(stop_fd_);
  rusage usage{};
  int status = 0;
  // wait4 reports the usage of this one child, so other children such as curl runs do not mix into
  // the peak.
  wait4(pid_, &status, 0, &usage);
  // Makes a later call, including the destructor's, return 0 without closing the descriptor again.
  pid_ = -1;
  return usage.ru_maxrss;
}

ChildServer start_sim_process() {
  // The returned pointer keeps the simulator alive in the child. The ChildServer itself is built
  // directly in the caller's object, so its deleted copy constructor is not needed.
  return ChildServer([](std::uint16_t& port) {
    sim::SimOptions options;
    options.record_requests = false;
    auto sim = std::make_shared<sim::HikoonSim>(options);
    port = sim->port();
    return sim;
  });
}

ServiceProcess::ServiceProcess(std::vector<std::string> command) {
  int input[2];
  int output[2];
  // Close-on-exec covers the original descriptors; the copies dup2 makes as standard input and
  // output do not inherit the flag and survive execv.
  if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(input[0], STDIN_FILENO);
    ::dup2(output[1], STDOUT_FILENO);
    // Nothing else of this process goes with it (wineserver, started by it, would hold the
    // simulator's stop pipe open).
    ::close_range(3, ~0U, 0);
    // The pointers refer to the strings in `command`, which must stay unchanged until execv; the
    // list has to end with a null pointer.
    std::vector<char*> argv;
    for (std::string& arg : command) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execv(argv.front(), argv.data());
    ::_exit(127);
  }
  ::close(input[0]);
  ::close(output[1]);
  stdin_ = input[1];
  const auto until = Clock::now() + std::chrono::seconds(180);
  std::string line;
  char byte = 0;
  // Reads one byte at a time up to the first newline. Polling in slices of 1 s lets the deadline
  // be checked even when the service prints nothing.
  while (line.find('\n') == std::string::npos && Clock::now() < until) {
    pollfd ready{output[0], POLLIN, 0};
    // A ready descriptor that yields no byte means the service closed its output or exited; the
    // prefix check below then reports what had arrived.
    if (::poll(&ready, 1, 1000) < 0 || (ready.revents != 0 && ::read(output[0], &byte, 1) != 1)) {
      break;
    }
    if (ready.revents != 0) line += byte;
  }
  ::close(output[0]);
  constexpr std::string_view prefix = "listening on ";
  if (!line.starts_with(prefix)) {
    stop();
    throw std::runtime_error("the service did not start: " + line);
  }
  // For "listening on 8080" the prefix is 13 characters, and stoul stops at the newline after
  // 8080.
  port_ = static_cast<std::uint16_t>(std::stoul(line.substr(prefix.size())));
}

ServiceProcess::~ServiceProcess() { stop(); }

long ServiceProcess::stop() {
  if (pid_ <= 0) return 0;
  // Read while the process still exists: once it has ended, its status no longer lists memory
  // fields.
  const long peak = std::max(0L, status_field(pid_, "VmHWM"));
  ::close(stdin_);
  // Ends by itself once its input closes; a service that does not within 30 s is killed.
  int status = 0;
  // Each pass sleeps 100 ms, so 300 passes make the 30 s. After the kill, a blocking waitpid
  // collects the process.
  for (int waited = 0; ::waitpid(pid_, &status, WNOHANG) == 0; ++waited) {
    if (waited == 300) ::kill(pid_, SIGKILL);
    if (waited >= 300) {
      ::waitpid(pid_, &status, 0);
      break;
    }
    ::usleep(100000);
  }
  pid_ = -1;
  return peak;
}

std::vector<std::string> idle_service_command(const std::optional<WineService>& wine,
                                              std::uint16_t sim_port,
                                              const std::filesystem::path& cookie_file) {
  const std::string base_url = "http://127.0.0.1:" + std::to_string(sim_port);
  const std::string storage_domain = "localhost:" + std::to_string(sim_port);
  if (wine) {
    // The path is made absolute because a drive prefix needs one: /tmp/c.txt becomes Z:/tmp/c.txt.
    return {wine->wine_run, wine->exe, base_url, storage_domain,
            "Z:" + std::filesystem::absolute(cookie_file).string()};
  }
  const auto self = std::filesystem::canonical("/proc/self/exe");
  return {(self.parent_path() / "idle_service").string(), base_url, storage_domain,
          cookie_file.string()};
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
  // The read loop ends only when no write end is left open, this one included.
  close(out[1]);
  std::string output;
  char block[4096];
  // Drained before waitpid, since curl would block on a full pipe and never exit.
  for (ssize_t got; (got = read(out[0], block, sizeof block)) > 0;) {
    output.append(block, static_cast<std::size_t>(got));
  }
  close(out[0]);
  int exit_status = 0;
  waitpid(pid, &exit_status, 0);
  // The raw wait status is 0 only for a normal exit with code 0, so a signal or the 127 of a
  // failed exec also throws. Curl without --fail exits 0 on HTTP errors, hence callers print the
  // status code and expect "200".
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
    // Curl derives these two from the URL and the file. They are signed too, so the URL must use
    // the same host and the file must not change after signing.
    if (name != "Host" && name != "Content-Length") {
      args.push_back("-H");
      args.push_back(name + ": " + value);
    }
  }
  args.push_back("-H");
  args.push_back("Authorization: " + authorization);
  args.push_back(endpoint.scheme + "://" + host + cos_object_path(key));
  // Started after hashing and signing, so the result covers just the curl process and its
  // transfer.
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
