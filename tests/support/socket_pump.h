// The byte pump of the test proxies: one direction of a relayed connection.
#pragma once

#include <boost/asio/ip/tcp.hpp>

namespace norta::test {

// Copies `from` to `to` until `from` ends or either fails, then ends the sending side of `to`.
void pump(boost::asio::ip::tcp::socket& from, boost::asio::ip::tcp::socket& to);

}  // namespace norta::test
