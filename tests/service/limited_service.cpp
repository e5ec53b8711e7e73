// The service in a process of its own whose descriptor limit (soft and hard) is lowered, for the
// test that holds more idle connections than it has descriptors:
//
//   limited-service <descriptor limit> <Hikoon base address> <storage domain> <web origin>
//
// Prints the port it listens on and a line end, then serves until its standard input closes.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "service/server.h"

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const rlimit limit{std::stoul(argv[1]), std::stoul(argv[1])};
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 3;
  norta::Settings settings;
  settings.port = 0;
  settings.base_url = argv[2];
  settings.storage_scheme = "http";
  settings.storage_domain = argv[3];
  settings.web_origins = {argv[4]};
  const auto server = norta::Server::start(settings);
  std::printf("%u\n", static_cast<unsigned>(server->port()));
  std::fflush(stdout);
  char byte;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  return 0;
}
