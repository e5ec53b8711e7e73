// What the benchmarks share: the simulator in a child process, curl runs, and signed object
// storage PUTs with curl. Linux only (fork, pipes), like the benchmarks.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hikoon/cos_signer.h"
#include "hikoon/storage_client.h"
#include "platform/http_client.h"

namespace norta::bench {

// Writes `bytes` (a multiple of 1 MiB) of pseudo-random data from `seed` to `path` and returns
// their MD5 in hex.
std::string write_random_file(const std::filesystem::path& path, std::uint64_t bytes,
                              std::uint64_t seed);

// Seconds since `start` on the steady clock.
double seconds_since(std::chrono::steady_clock::time_point start);

// A field of /proc/<pid>/status ("Threads", "VmRSS", "VmHWM") as its first number (KiB for the
// memory ones); -1 when it cannot be read.
long status_field(pid_t pid, const std::string& name);

// A server in a child process, so that its memory and time are its own.
class ServerProcess {
 public:
  virtual ~ServerProcess() = default;
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  // The child's resident memory now (VmRSS) in KiB, 0 when it cannot be read.
  long resident_kib() const;
  // Stops the child and returns its peak resident memory in KiB (0 once stopped already).
  virtual long stop() = 0;

 protected:
  pid_t pid_ = -1;  // -1 once stopped
  std::uint16_t port_ = 0;
};

// A server forked from this process. `start` runs in the child: it starts serving, sets the port
// it listens on and returns what must stay alive while it serves. The child serves until stop()
// or destruction. Fork before this process starts a thread.
class ChildServer final : public ServerProcess {
 public:
  using Start = std::function<std::shared_ptr<void>(std::uint16_t& port)>;
  explicit ChildServer(const Start& start);
  ~ChildServer() override;
  ChildServer(const ChildServer&) = delete;
  ChildServer& operator=(const ChildServer&) = delete;

  long stop() override;

 private:
  int stop_fd_ = -1;
};

// A service program (bench/idle_service) executed in a child process: started with `command`
// (command[0] a path), it prints "listening on PORT" and serves until its standard input closes.
// wine-run.sh and the wine loader exec into the program, so the child's pid is the service's own
// under wine too, and its status (threads, VmHWM) is the service's. Throws when the program does
// not print its port within 180 s (the first wine program of a prefix boots it). The child gets
// no descriptor of this process beyond its standard input, output and error.
class ServiceProcess final : public ServerProcess {
 public:
  explicit ServiceProcess(std::vector<std::string> command);
  ~ServiceProcess() override;
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Closes its input and waits for it to end (killed after 30 s); returns its peak resident
  // memory (VmHWM) as read just before.
  long stop() override;

 private:
  int stdin_ = -1;
};

// The Windows build of the service, run under wine: the benchmarks' `--wine WINE_RUN EXE`.
struct WineService {
  std::string wine_run;  // scripts/wine-run.sh
  std::string exe;       // build/windows/bin/idle_service.exe
};

// The command that starts bench/idle_service against the simulator on `sim_port` with the cookie
// in `cookie_file`: the Linux build from this program's folder, or with `wine` the Windows build
// under wine (Windows programs see Linux paths through wine's Z: drive).
std::vector<std::string> idle_service_command(const std::optional<WineService>& wine,
                                              std::uint16_t sim_port,
                                              const std::filesystem::path& cookie_file);

// hikoon-sim without request recording, in a child process.
ChildServer start_sim_process();

// Runs curl with `args` (args[0] is "curl") and returns what it wrote to stdout. Throws when it
// fails, or when `expected_stdout` is not empty and differs from the output.
std::string run_curl(std::vector<std::string> args, const std::string& expected_stdout);

// The standard Hikoon header set for the simulator's demo login.
HttpHeaders hikoon_headers(const std::string& base_url);

// Temporary credentials from the simulator's token call, for `folder` and material uploads.
StorageCredentials fetch_credentials(const std::string& base_url, const std::string& folder);

// Asks the simulator to register the object stored under `key` in the material bucket, which it
// accepts only when what it stored has this size and MD5.
bool stored_intact(const std::string& base_url, const std::string& folder,
                   const StorageEndpoint& endpoint, const std::string& key, std::uint64_t size,
                   const std::string& md5);

// PUTs the whole file with `curl -T` to the material bucket under `key`, signed; returns the
// seconds it took. Throws unless the storage answers 200.
double curl_put(const StorageEndpoint& endpoint, const StorageCredentials& credentials,
                const std::string& key, const std::filesystem::path& path);

}  // namespace norta::bench
