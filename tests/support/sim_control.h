// A hikoon-sim under test control, reached over its own loopback HTTP (the control interface of
// sim/sim_wire.h): the same test body runs against a simulator in this process (Linux) and
// against the process that the Windows test driver started (scripts/windows-tests.sh).
//
//   auto sim = start_controlled_sim();
//   if (!sim) GTEST_SKIP() << SIM_PROCESS_MISSING;
//   sim->control.add_fault({.path = "/albums/x.wav", .status = 503, .times = 1});
//   ... upload to "localhost:" + std::to_string(sim->control.port()) ...
//   EXPECT_EQ(sim->control.requests("/albums/").size(), 2u);
//
// A SimControl is used by one thread at a time. Each call is one request; a failure to reach
// the simulator, or an answer other than the expected one, throws std::runtime_error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_client.h"
#include "sim/hikoon_sim.h"

namespace norta::test {

class SimControl {
 public:
  // `base_url` ("http(s)://127.0.0.1:{port}") of a simulator serving the control interface;
  // `client_options` trust its certificate.
  SimControl(std::string base_url, HttpClientOptions client_options);

  const std::string& base_url() const { return base_url_; }
  std::uint16_t port() const { return port_; }
  // "https" or "http", as the simulator serves.
  std::string scheme() const;
  // For every client that talks to the simulator, its storage included.
  const HttpClientOptions& client_options() const { return client_options_; }

  void add_fault(const sim::Fault& fault);
  void clear_faults();
  // The requests recorded since the last clear whose path begins with `path_prefix`, in order
  // of arrival, without their bodies.
  std::vector<sim::RecordedRequest> requests(std::string_view path_prefix = "");
  void clear_requests();
  void add_storage_credential(const sim::SimStorageCredential& credential);
  std::optional<sim::SimStoredObject> stored_object(std::string_view bucket, std::string_view key);
  sim::SimObjectUploads object_uploads(std::string_view bucket, std::string_view key);
  // The simulator's holds (sim::Fault::hold): true once `count` requests have reached the hold
  // `name`, false when `timeout` passed first (callers assert it: the deadline fails the test).
  bool wait_until_held(std::string_view name, std::size_t count = 1,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30));
  void release_hold(std::string_view name);

 private:
  HttpResponse call(std::string method, std::string_view what, std::string body = {},
                    std::chrono::milliseconds timeout = std::chrono::seconds(20));

  std::string base_url_;
  std::uint16_t port_ = 0;
  HttpClientOptions client_options_;
  std::unique_ptr<HttpClient> client_;
};

// A simulator under test control for one test, or std::nullopt on Windows when the test driver
// started none. On Linux: a new simulator in this process (`tls`: HTTPS with the authority of
// test_certs()), stopped when the last copy of `in_process` goes. On Windows: the driver's
// process, always HTTPS, shared by every test; a test keeps to objects of its own.
struct ControlledSim {
  SimControl control;
  std::string other_ca_file;  // an authority that signed nothing here (HTTPS only)
  std::shared_ptr<void> in_process;
};

std::optional<ControlledSim> start_controlled_sim(bool tls = false);

}  // namespace norta::test
