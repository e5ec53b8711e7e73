// The loopback HTTP server: an accept thread and one thread per connection, each serving its
// requests one after the other with the Connector.
//
//   Settings settings = build_settings();
//   auto server = Server::start(settings);  // throws std::system_error when the port is taken
//
// The server runs until it is destroyed; destruction stops accepting and returns without waiting
// for open connections, which end on their own (idle time-out or client close).
#pragma once

#include <cstdint>
#include <memory>

#include "common/settings.h"

namespace norta {

class Server {
 public:
  // Binds settings.listen_host:settings.port (0 picks a free port) and starts accepting.
  static std::unique_ptr<Server> start(const Settings& settings);

  virtual ~Server() = default;
  virtual std::uint16_t port() const = 0;
};

}  // namespace norta
