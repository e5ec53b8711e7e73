// TcpEndpoint values (platform/peer_user.h) for tests: written out, and as the server names the
// end of an asio socket.
//
//   EXPECT_EQ(test::endpoint_of(client.local_endpoint()), test::v4(127, 0, 0, 1, port));
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>

#include "platform/peer_user.h"

namespace norta::test {

TcpEndpoint v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port);

// [::1]:port
TcpEndpoint v6_loopback(std::uint16_t port);

// A socket's end as the server sees it: a v4-mapped address as the IPv4 one.
TcpEndpoint endpoint_of(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace norta::test
