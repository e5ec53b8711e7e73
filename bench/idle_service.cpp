// The service for bench/idle_bench, and for draft_bench and load_bench under wine, built for Linux
// and Windows, so the same load can be put on either build (the Windows one under wine): the
// settings compiled into the build, pointed at the given Hikoon and storage.
//
//   idle_service <Hikoon base address> <storage domain> <cookie file>
//
// The cookie file is named as this program sees it (under wine, "Z:/tmp/..."). Prints
// "listening on PORT", then serves until its standard input closes.
#include <iostream>
#include <string>

#include "common/settings.h"
#include "platform/user_paths.h"
#include "service/server.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: idle_service <Hikoon base address> <storage domain> <cookie file>\n";
    return 2;
  }
  norta::set_environment("HIKOON_COOKIE_FILE", argv[3]);
  norta::Settings settings = norta::build_settings();
  settings.port = 0;
  settings.base_url = argv[1];
  settings.storage_scheme = "http";
  settings.storage_domain = argv[2];
  const auto server = norta::Server::start(settings);
  std::cout << "listening on " << server->port() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
