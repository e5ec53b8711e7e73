/*
 * Runs blocking sockets on plain threads; the io_context is never run. Connections go from the
 * accept loop to the proxy's callback, which keeps the sockets and starts the pumps. The stopping
 * flag and the mutex decide whether a socket or thread is registered in time for the destructor to
 * end it or is refused.
 */
#include "support/proxy_listener.h"

#include <array>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/write.hpp>

namespace norta::test {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

tcp::endpoint loopback(std::uint16_t port) {
  return tcp::endpoint(asio::ip::address_v4::loopback(), port);
}

}  // namespace

void pump(tcp::socket& from, tcp::socket& to) {
  std::array<char, 16384> block;
  boost::system::error_code error;
  for (;;) {
    const std::size_t count = from.read_some(asio::buffer(block), error);
    if (error) break;
    asio::write(to, asio::buffer(block.data(), count), error);
    if (error) break;
  }
  // Only the sending side ends, so the opposite pump can still carry an answer after, say, the
  // client has finished its request.
  to.shutdown(tcp::socket::shutdown_send, error);
}

ProxyListener::ProxyListener(std::function<void(const std::shared_ptr<Socket>&)> on_connection)
    : on_connection_(std::move(on_connection)), acceptor_(io_, loopback(0)) {
  // Binding to port 0 let the system choose; this reads the choice before any thread starts.
  port_ = acceptor_.local_endpoint().port();
  accept_thread_ = std::thread([this] { accept_loop(); });
}

ProxyListener::~ProxyListener() {
  // Must be set before the waking connection, or the loop would take that for a client and go back
  // to accept.
  stopping_ = true;
  boost::system::error_code ignored;
  {
    tcp::socket waker(io_);  // wakes the blocking accept
    waker.connect(loopback(port_), ignored);
    accept_thread_.join();
  }
  {
    // A keep() that got the lock first has its socket in the list; a later one sees the flag and
    // is refused.
    std::lock_guard lock(mutex_);
    for (const auto& socket : sockets_) {
      socket->shutdown(tcp::socket::shutdown_both, ignored);
#ifdef _WIN32
      socket->close(ignored);
#endif
    }
  }
  // A serving thread may still start another before it sees the end: join until none is left.
  for (;;) {
    std::thread thread;
    {
      std::lock_guard lock(mutex_);
      if (threads_.empty()) break;
      thread = std::move(threads_.back());
      threads_.pop_back();
    }
    // Joined without the lock, since the thread may itself be waiting for it in keep() or spawn().
    thread.join();
  }
}

bool ProxyListener::keep(const std::shared_ptr<Socket>& socket) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  sockets_.push_back(socket);
  return true;
}

bool ProxyListener::spawn(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  threads_.emplace_back(std::move(work));
  return true;
}

std::shared_ptr<ProxyListener::Socket> ProxyListener::connect_to(std::uint16_t port) {
  auto socket = std::make_shared<Socket>(io_);
  boost::system::error_code error;
  socket->connect(loopback(port), error);
  return error ? nullptr : socket;
}

void ProxyListener::relay(const std::shared_ptr<Socket>& client,
                          const std::shared_ptr<Socket>& server) {
  // Both threads co-own both sockets, so neither goes away while a pump still uses it.
  spawn([client, server] { pump(*client, *server); });
  spawn([client, server] { pump(*server, *client); });
}

void ProxyListener::accept_loop() {
  for (;;) {
    auto client = std::make_shared<Socket>(io_);
    boost::system::error_code error;
    acceptor_.accept(*client, error);
    // Checked before the error and the callback, so the waking connection never reaches the proxy.
    if (stopping_) return;
    if (error) continue;
    // Runs on this thread: the next accept waits until the callback returns.
    on_connection_(client);
  }
}

}  // namespace norta::test
