/*
 * Relays bytes one way between two connected sockets, blocking the calling thread until the stream
 * ends or fails.
 */
#include "support/socket_pump.h"

#include <array>

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>

namespace norta::test {

void pump(boost::asio::ip::tcp::socket& from, boost::asio::ip::tcp::socket& to) {
  std::array<char, 16384> block;
  boost::system::error_code error;
  for (;;) {
    // Returns whatever has arrived, up to 16384 bytes; the end of the stream is reported as an
    // error too.
    const std::size_t count = from.read_some(boost::asio::buffer(block), error);
    if (error) break;
    boost::asio::write(to, boost::asio::buffer(block.data(), count), error);
    if (error) break;
  }
  // Closing just the sending half passes the end on and leaves the opposite direction open; a
  // failure here is ignored.
  to.shutdown(boost::asio::ip::tcp::socket::shutdown_send, error);
}

}  // namespace norta::test
