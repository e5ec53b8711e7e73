// hikoon-sim: serves the Hikoon simulator until SIGINT or SIGTERM.
//
//   hikoon-sim [--host 127.0.0.1] [--port 8780] [--cert FILE --key FILE] [--print-demo-cookie]
//
// Prints only the listen line (and, when asked, the simulator's demo cookie); never a request.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>

#include "sim/hikoon_sim.h"

namespace {

int usage() {
  std::cerr << "usage: hikoon-sim [--host ADDRESS] [--port PORT] [--cert FILE --key FILE] "
               "[--print-demo-cookie]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  norta::sim::SimOptions options;
  options.port = 8780;
  options.record_requests = false;  // nobody reads them; a long run would only grow
  bool print_cookie = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--print-demo-cookie") {
      print_cookie = true;
    } else if (arg == "--host" && has_value) {
      options.host = argv[++i];
    } else if (arg == "--port" && has_value) {
      char* end = nullptr;
      const unsigned long port = std::strtoul(argv[++i], &end, 10);
      if (*end != '\0' || port > 65535) return usage();
      options.port = static_cast<std::uint16_t>(port);
    } else if (arg == "--cert" && has_value) {
      options.cert_file = argv[++i];
    } else if (arg == "--key" && has_value) {
      options.key_file = argv[++i];
    } else {
      return usage();
    }
  }
  if (options.cert_file.empty() != options.key_file.empty()) return usage();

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
