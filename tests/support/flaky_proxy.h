// A loopback TCP front for tests that cuts the first connections short and forwards the rest to
// a server on another loopback port, byte for byte (TLS passes through untouched).
//
//   FlakyProxy proxy(sim.port(), {.cut_connections = 1, .cut = FlakyProxy::Cut::kReset});
//   endpoint.domain = "localhost:" + std::to_string(proxy.port());  // first handshake is reset
//   EXPECT_EQ(proxy.accepted(), 2);
//
// A cut connection waits for the client's first bytes (a TLS client hello), then is reset,
// closed, or answered with a plain HTTP error. Threads: one accept thread and two pump threads
// per forwarded connection (proxy_listener.h); the destructor ends every socket and joins them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "support/proxy_listener.h"

namespace norta::test {

class FlakyProxy {
 public:
  enum class Cut {
    kReset,            // an RST after the client's first bytes
    kClose,            // an orderly close after them
    kAnswerPlainHttp,  // "HTTP/1.1 400 Bad Request" in plain text, then a close
  };
  struct Options {
    int cut_connections = 1;  // how many of the first connections are cut
    Cut cut = Cut::kReset;
  };

  FlakyProxy(std::uint16_t target_port, Options options);
  ~FlakyProxy();
  FlakyProxy(const FlakyProxy&) = delete;
  FlakyProxy& operator=(const FlakyProxy&) = delete;

  std::uint16_t port() const { return listener_.port(); }
  // Connections accepted so far, cut ones included.
  int accepted() const { return accepted_; }

 private:
  using Socket = ProxyListener::Socket;
  void serve(const std::shared_ptr<Socket>& client);
  void cut(Socket& socket) const;

  std::uint16_t target_port_;
  Options options_;
  std::atomic<int> accepted_{0};
  ProxyListener listener_;  // last: its threads use the members above
};

}  // namespace norta::test
