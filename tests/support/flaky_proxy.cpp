/*
 * Serves connections one at a time on the listener's accept thread. Each is numbered as it
 * arrives, then either cut right there or joined to the target and left to the relay's threads.
 */
#include "support/flaky_proxy.h"

#include <array>

#include <string_view>

#include <boost/asio/write.hpp>

namespace norta::test {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

}  // namespace

FlakyProxy::FlakyProxy(std::uint16_t target_port, Options options)
    : target_port_(target_port),
      options_(options),
      listener_([this](const std::shared_ptr<Socket>& client) { serve(client); }) {}

FlakyProxy::~FlakyProxy() = default;

// On the accept thread.
void FlakyProxy::serve(const std::shared_ptr<Socket>& client) {
  // Counting starts at 1, so with cut_connections = 2 numbers 1 and 2 are cut and 3 is relayed.
  const int number = ++accepted_;
  if (number <= options_.cut_connections) {
    cut(*client);
    return;
  }
  const auto server = listener_.connect_to(target_port_);
  if (server && listener_.keep(client) && listener_.keep(server)) listener_.relay(client, server);
}

void FlakyProxy::cut(Socket& socket) const {
  boost::system::error_code error;
  std::array<char, 4096> hello;
  socket.read_some(asio::buffer(hello), error);
  switch (options_.cut) {
    case Cut::kReset:
      // A zero linger turns the close below into an RST instead of a FIN.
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
      // Closing with unread bytes pending can reset the connection and lose the answer, so only
      // the sending side ends before the last read.
      socket.shutdown(tcp::socket::shutdown_send, error);
      socket.read_some(asio::buffer(hello), error);  // until the client gives up
      break;
  }
  socket.close(error);
}

}  // namespace norta::test
