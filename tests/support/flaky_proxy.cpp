#include "support/flaky_proxy.h"

#include <array>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "support/socket_pump.h"

namespace norta::test {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

}  // namespace

FlakyProxy::FlakyProxy(std::uint16_t target_port, Options options)
    : target_port_(target_port),
      options_(options),
      acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
  port_ = acceptor_.local_endpoint().port();
  accept_thread_ = std::thread([this] { accept_loop(); });
}

FlakyProxy::~FlakyProxy() {
  stopping_ = true;
  boost::system::error_code ignored;
  // Wake the blocking accept with one last connection.
  {
    tcp::socket waker(io_);
    waker.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_), ignored);
    accept_thread_.join();
  }
  {
    std::lock_guard lock(mutex_);
    for (const auto& socket : sockets_) {
      socket->shutdown(tcp::socket::shutdown_both, ignored);
#ifdef _WIN32
      // Winsock's shutdown does not wake a receive blocked on the same socket, and wine keeps a
      // client's idle connection in its pool for about half a minute: close it instead.
      socket->close(ignored);
#endif
    }
  }
  for (auto& thread : threads_) thread.join();
}

void FlakyProxy::accept_loop() {
  for (;;) {
    auto client = std::make_shared<Socket>(io_);
    boost::system::error_code error;
    acceptor_.accept(*client, error);
    if (stopping_) return;
    if (error) continue;
    const int number = ++accepted_;
    if (number <= options_.cut_connections) {
      cut(*client);
      continue;
    }
    forward(client);
  }
}

void FlakyProxy::cut(Socket& socket) const {
  boost::system::error_code error;
  std::array<char, 4096> hello;
  socket.read_some(asio::buffer(hello), error);
  switch (options_.cut) {
    case Cut::kReset:
      socket.set_option(asio::socket_base::linger(true, 0), error);
      break;
    case Cut::kClose:
      socket.shutdown(tcp::socket::shutdown_both, error);
      break;
    case Cut::kAnswerPlainHttp:
      asio::write(
          socket,
          asio::buffer(std::string_view(
              "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")),
          error);
      socket.shutdown(tcp::socket::shutdown_send, error);
      socket.read_some(asio::buffer(hello), error);  // until the client gives up
      break;
  }
  socket.close(error);
}

void FlakyProxy::forward(const std::shared_ptr<Socket>& client) {
  auto server = std::make_shared<Socket>(io_);
  boost::system::error_code error;
  server->connect(tcp::endpoint(asio::ip::address_v4::loopback(), target_port_), error);
  if (error) return;
  std::lock_guard lock(mutex_);
  sockets_.push_back(client);
  sockets_.push_back(server);
  threads_.emplace_back([client, server] { pump(*client, *server); });
  threads_.emplace_back([client, server] { pump(*server, *client); });
}

}  // namespace norta::test
