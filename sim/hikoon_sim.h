// hikoon-sim: a strict local stand-in for Hikoon and its object storage, for tests and `make run`.
//
// It serves on loopback (HTTP, or HTTPS with a test certificate), checks what real clients must
// send, records every request it receives, and can be told to misbehave.
//
//   norta::sim::HikoonSim sim;                       // starts on 127.0.0.1 and a free port
//   settings.base_url = sim.base_url();
//   ... run the code under test ...
//   EXPECT_EQ(sim.requests().back().path, "/legal/new-issue/list");
//
// Threads: the simulator serves on threads of its own; every public member is safe to call from
// any thread (members of state() under state().mutex). The destructor stops serving: it closes
// every connection, cuts short pending delay faults and joins those threads.
//
// Route modules and the shared state: sim/routes.h, sim/sim_state.h. HTTPS certificates for
// tests: tests/support/test_certs.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norta::sim {

// The cookie for which the login page carries a csrf token, and that token.
inline constexpr const char* DEMO_COOKIE = "hikoon_session=demo-session; XSRF-TOKEN=demo";
inline constexpr const char* DEMO_CSRF_TOKEN = "sim-csrf-token-7f3a";

struct RecordedRequest {
  std::string method;
  std::string target;  // as received
  std::string path;    // target without the query
  std::string host;    // Host header
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // empty for bodies larger than the recording limit

  std::optional<std::string> header(std::string_view name) const;
  // The first value of a query parameter, form-decoded.
  std::optional<std::string> query(std::string_view name) const;
};

// A misbehaviour for requests whose path equals `path` (and, when set, whose Host begins with
// `host_prefix`). It applies to the next `times` matching requests (-1: all).
struct Fault {
  std::string path;
  std::string host_prefix;
  std::string target_contains;             // when set, only requests whose target holds this text
  int status = 0;                          // answer this status (with a JSON error body)
  bool not_json = false;                   // answer 200 with an HTML body
  std::optional<std::string> body;         // answer 200 (or `status`) with this exact body
  std::chrono::milliseconds delay{0};      // wait before answering
  bool drop = false;                       // close the connection without an answer
  std::optional<std::string> redirect_to;  // answer 302 with this Location
  int times = -1;
};

struct SimOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0 picks a free port
  // HTTPS when both are set (PEM files).
  std::string cert_file;
  std::string key_file;
  // False keeps requests() empty, for a long-running simulator nobody inspects.
  bool record_requests = true;
};

class HikoonSim {
 public:
  explicit HikoonSim(SimOptions options = {});
  ~HikoonSim();
  HikoonSim(const HikoonSim&) = delete;
  HikoonSim& operator=(const HikoonSim&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:{port}" (https when serving TLS).
  std::string base_url() const;
  // base_url() + path.
  std::string url(std::string_view path) const;

  // Every request received so far, in order of arrival.
  std::vector<RecordedRequest> requests() const;
  void clear_requests();

  void add_fault(Fault fault);
  void clear_faults();

  // Serves `html` as the login page for every cookie (with or without a csrf token in it).
  void set_login_page(std::string html);
  // Adds a Set-Cookie header with this value to every login page answer.
  void add_login_set_cookie(std::string value);

  // The shared state behind the routes (sim/sim_state.h), for route modules and their tests.
  struct State;
  State& state() { return *state_; }

 private:
  class Server;
  std::unique_ptr<State> state_;
  std::unique_ptr<Server> server_;  // declared last: stopped and joined first
};

}  // namespace norta::sim
