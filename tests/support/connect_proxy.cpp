#include "support/connect_proxy.h"

#include <array>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "support/socket_pump.h"

namespace norta::test {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

void answer_and_close(tcp::socket& socket, std::string_view answer) {
  boost::system::error_code error;
  asio::write(socket, asio::buffer(answer), error);
  socket.shutdown(tcp::socket::shutdown_both, error);
  socket.close(error);
}

}  // namespace

ConnectProxy::ConnectProxy(std::uint16_t target_port, bool require_authentication)
    : target_port_(target_port),
      require_authentication_(require_authentication),
      acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
  port_ = acceptor_.local_endpoint().port();
  accept_thread_ = std::thread([this] { accept_loop(); });
}

ConnectProxy::~ConnectProxy() {
  stopping_ = true;
  boost::system::error_code ignored;
  {
    tcp::socket waker(io_);  // wakes the blocking accept
    waker.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_), ignored);
    accept_thread_.join();
  }
  {
    std::lock_guard lock(mutex_);
    for (const auto& socket : sockets_) {
      socket->shutdown(tcp::socket::shutdown_both, ignored);
      socket->close(ignored);
    }
  }
  for (auto& thread : threads_) thread.join();
}

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> ConnectProxy::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void ConnectProxy::accept_loop() {
  for (;;) {
    auto client = std::make_shared<Socket>(io_);
    boost::system::error_code error;
    acceptor_.accept(*client, error);
    if (stopping_) return;
    if (error) continue;
    std::lock_guard lock(mutex_);
    sockets_.push_back(client);
    threads_.emplace_back([this, client] { serve(client); });
  }
}

void ConnectProxy::serve(const std::shared_ptr<Socket>& client) {
  asio::streambuf head;
  boost::system::error_code error;
  const std::size_t head_size = asio::read_until(*client, head, "\r\n\r\n", error);
  if (error) return;
  const std::string text(asio::buffers_begin(head.data()),
                         asio::buffers_begin(head.data()) + static_cast<std::ptrdiff_t>(head_size));
  head.consume(head_size);
  const std::string line = text.substr(0, text.find("\r\n"));
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(line);
  }
  if (require_authentication_) {
    answer_and_close(*client,
                     "HTTP/1.1 407 Proxy Authentication Required\r\n"
                     "Proxy-Authenticate: Basic realm=\"office\"\r\n"
                     "Content-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  const bool tunnel = line.starts_with("CONNECT ");
  // A plain-HTTP request names its whole address ("GET http://host:port/path HTTP/1.1"): it is
  // passed on with the address cut to its path, and the connection then carries bytes both ways.
  std::string forwarded;
  if (!tunnel) {
    const std::size_t scheme = line.find(" http://");
    const std::size_t path = scheme == std::string::npos ? scheme : line.find('/', scheme + 8);
    if (path == std::string::npos) {
      answer_and_close(*client, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    forwarded = line.substr(0, scheme + 1) + text.substr(path);
  }
  auto server = std::make_shared<Socket>(io_);
  server->connect(tcp::endpoint(asio::ip::address_v4::loopback(), target_port_), error);
  if (error) {
    answer_and_close(*client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  if (tunnel) {
    asio::write(*client,
                asio::buffer(std::string_view("HTTP/1.1 200 Connection established\r\n\r\n")),
                error);
  } else {
    asio::write(*server, asio::buffer(forwarded), error);
  }
  if (error) return;
  if (head.size() > 0) asio::write(*server, head.data(), error);  // bytes sent after the head
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    sockets_.push_back(server);
  }
  std::thread upstream([client, server] { pump(*client, *server); });
  pump(*server, *client);
  upstream.join();
}

}  // namespace norta::test
