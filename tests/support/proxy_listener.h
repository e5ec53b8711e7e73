// The skeleton the test proxies (connect_proxy.h, flaky_proxy.h) share: a listener on 127.0.0.1
// (an ephemeral port) whose accept thread hands every connection to the proxy, the sockets and
// threads that serve them, and the byte pump that relays a connection.
//
// Threads: the accept thread calls `on_connection` for each accepted socket; work started with
// spawn() (from any of the proxy's threads) runs on threads of their own. The destructor wakes the
// accept with one last connection, ends every socket it keeps (a shutdown; on Windows also a close,
// since Winsock's shutdown does not wake a receive blocked on the same socket, and wine keeps a
// client's idle connection in its pool for about half a minute) and joins every thread. Make it the
// proxy's last member, so that it starts after the members `on_connection` uses and stops before
// they go.
//
//   ProxyListener listener_{[this](const auto& client) { forward(client); }};
//   void forward(const std::shared_ptr<ProxyListener::Socket>& client) {
//     auto server = listener_.connect_to(target_port_);
//     if (server && listener_.keep(client) && listener_.keep(server)) {
//       listener_.relay(client, server);
//     }
//   }
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace norta::test {

// Copies `from` to `to` until `from` ends or either fails, then ends the sending side of `to`.
void pump(boost::asio::ip::tcp::socket& from, boost::asio::ip::tcp::socket& to);

class ProxyListener {
 public:
  using Socket = boost::asio::ip::tcp::socket;

  explicit ProxyListener(std::function<void(const std::shared_ptr<Socket>&)> on_connection);
  ~ProxyListener();
  ProxyListener(const ProxyListener&) = delete;
  ProxyListener& operator=(const ProxyListener&) = delete;

  std::uint16_t port() const { return port_; }

  // Keeps `socket` for the destructor to end; false once it has begun (the caller then drops it).
  bool keep(const std::shared_ptr<Socket>& socket);
  // Runs `work` on a thread of its own, joined by the destructor; false (and nothing runs) once
  // the destructor has begun.
  bool spawn(std::function<void()> work);
  // A new socket connected to 127.0.0.1:`port` (not kept yet), or nullptr when that fails.
  std::shared_ptr<Socket> connect_to(std::uint16_t port);
  // Relays the two (kept) sockets both ways, one pump thread a direction.
  void relay(const std::shared_ptr<Socket>& client, const std::shared_ptr<Socket>& server);

 private:
  void accept_loop();

  std::function<void(const std::shared_ptr<Socket>&)> on_connection_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<std::shared_ptr<Socket>> sockets_;
  std::vector<std::thread> threads_;
  std::thread accept_thread_;
};

}  // namespace norta::test
