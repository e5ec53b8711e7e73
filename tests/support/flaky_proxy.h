// A loopback TCP front for tests that cuts the first connections short and forwards the rest to
// a server on another loopback port, byte for byte (TLS passes through untouched).
//
//   FlakyProxy proxy(sim.port(), {.cut_connections = 1, .cut = FlakyProxy::Cut::kReset});
//   endpoint.domain = "localhost:" + std::to_string(proxy.port());  // first handshake is reset
//   EXPECT_EQ(proxy.accepted(), 2);
//
// A cut connection waits for the client's first bytes (a TLS client hello), then is reset,
// closed, or answered with a plain HTTP error. Threads: one accept thread and two pump threads
// per forwarded connection; the destructor closes every socket and joins them all.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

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

  std::uint16_t port() const { return port_; }
  // Connections accepted so far, cut ones included.
  int accepted() const { return accepted_; }

 private:
  using Socket = boost::asio::ip::tcp::socket;
  void accept_loop();
  void cut(Socket& socket) const;
  void forward(const std::shared_ptr<Socket>& client);

  std::uint16_t target_port_;
  Options options_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<std::shared_ptr<Socket>> sockets_;
  std::vector<std::thread> threads_;
  std::thread accept_thread_;
};

}  // namespace norta::test
