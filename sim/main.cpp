// hikoon-sim: serves the Hikoon simulator until SIGINT or SIGTERM.
//
//   hikoon-sim [--host 127.0.0.1] [--port 8780] [--cert FILE --key FILE [--request-client-cert]]
//              [--print-demo-cookie]
//              [--web-root DIR [--web-port 8790] [--web-cert FILE --web-key FILE]]
//              [--storage-rate BYTES_PER_SECOND [--storage-latency MILLISECONDS]]
//              [--test-control]
//
// --test-control serves the test-only control interface under /__sim/ (sim/sim_wire.h) and
// records requests for it; the test driver of the Windows programs starts the simulator so.
// --storage-rate makes the object store a slow link: each connection's upload bodies are read at
// that rate, and each storage answer waits --storage-latency first (sim/hikoon_sim.h, SlowLink).
// --request-client-cert asks TLS clients for a certificate without requiring one. With --web-root,
// a second listener serves that folder's files (the web application's demo page, web/). Prints only
// the listen lines (and, when asked, the simulator's demo cookie); never a request.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>

#include "sim/hikoon_sim.h"

namespace {

int usage() {
  std::cerr << "usage: hikoon-sim [--host ADDRESS] [--port PORT] [--cert FILE --key FILE "
               "[--request-client-cert]] [--print-demo-cookie]\n"
               "                  [--web-root DIR [--web-port PORT] [--web-cert FILE --web-key "
               "FILE]]\n"
               "                  [--storage-rate BYTES_PER_SECOND [--storage-latency "
               "MILLISECONDS]]\n"
               "                  [--test-control]\n";
  return 2;
}

bool parse_count(const char* text, std::uint64_t& count) {
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (*text == '\0' || *text == '-' || *end != '\0') return false;
  count = value;
  return true;
}

bool parse_port(const char* text, std::uint16_t& port) {
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (*text == '\0' || *end != '\0' || value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  norta::sim::SimOptions options;
  options.port = 8780;
  options.record_requests = false;  // nobody reads them; a long run would only grow
  options.web_port = 8790;          // an origin that the default build's connector allows
  bool print_cookie = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--print-demo-cookie") {
      print_cookie = true;
    } else if (arg == "--test-control") {
      options.test_control = true;
    } else if (arg == "--host" && has_value) {
      options.host = argv[++i];
    } else if (arg == "--port" && has_value) {
      if (!parse_port(argv[++i], options.port)) return usage();
    } else if (arg == "--web-root" && has_value) {
      options.web_root = argv[++i];
    } else if (arg == "--web-port" && has_value) {
      if (!parse_port(argv[++i], options.web_port)) return usage();
    } else if (arg == "--web-cert" && has_value) {
      options.web_cert_file = argv[++i];
    } else if (arg == "--web-key" && has_value) {
      options.web_key_file = argv[++i];
    } else if (arg == "--storage-rate" && has_value) {
      if (!parse_count(argv[++i], options.storage_link.bytes_per_second)) return usage();
    } else if (arg == "--storage-latency" && has_value) {
      std::uint64_t milliseconds = 0;
      if (!parse_count(argv[++i], milliseconds)) return usage();
      options.storage_link.latency = std::chrono::milliseconds(milliseconds);
    } else if (arg == "--request-client-cert") {
      options.request_client_cert = true;
    } else if (arg == "--cert" && has_value) {
      options.cert_file = argv[++i];
    } else if (arg == "--key" && has_value) {
      options.key_file = argv[++i];
    } else {
      return usage();
    }
  }
  if (options.cert_file.empty() != options.key_file.empty()) return usage();
  if (options.web_cert_file.empty() != options.web_key_file.empty()) return usage();

  // Block the stop signals in every thread, then wait for one on this thread. A shell may have
  // started us with them ignored, which would discard them before sigwait sees them.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  try {
    norta::sim::HikoonSim sim(options);
    std::cout << "hikoon-sim listening on " << sim.base_url() << '\n';
    if (!sim.web_url().empty()) std::cout << "web demo page on " << sim.web_url() << "/\n";
    if (print_cookie) std::cout << "demo cookie: " << norta::sim::DEMO_COOKIE << '\n';
    std::cout.flush();
    int received = 0;
    sigwait(&signals, &received);
  } catch (const std::exception& error) {
    std::cerr << "hikoon-sim: " << error.what() << '\n';
    return 1;
  }
  return 0;
}
