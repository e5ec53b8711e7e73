// The simulator's HTTP plumbing: a listener (plain or TLS), one accept thread and one thread per
// connection with synchronous Beast reads and writes, Expect: 100-continue, bodies read whole
// (slowed for a slow storage link), and answers written. What a request gets is the dispatch's
// (sim/dispatch.h); the demo page's listener serves files instead (sim/web_files.h). Boost.Asio and
// Beast stay inside sim_server.cpp.
//
// Stopping (destruction) shuts every registered socket down, which wakes the blocked reads, and
// signals the waits of delay faults and slow links.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "sim/hikoon_sim.h"
#include "sim/routes.h"
#include "sim/sim_state.h"

namespace norta::sim {

class HikoonSim::Server {
 public:
  // Hikoon's listener, or with `web_root` set the demo page's (sim/web_files.h).
  struct Listen {
    std::string host;
    std::uint16_t port = 0;
    std::string cert_file;
    std::string key_file;
    bool record_requests = false;
    std::optional<std::filesystem::path> web_root;
    SlowLink storage_link{};
    bool request_client_cert = false;
  };

  // Binds and listens; throws when it cannot. Accepting begins with start().
  Server(const Listen& listen, State& state);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The test-only control interface, offered every request before recording and faults. Set
  // before start().
  void set_control(std::function<std::optional<SimResponse>(SimRequest&)> control);
  void start();

  std::uint16_t port() const;
  bool tls() const;

 private:
  class Listener;
  std::unique_ptr<Listener> listener_;
};

}  // namespace norta::sim
