// TcpEndpoint values (platform/peer_user.h) written out for tests; the end of a real socket is
// service/connection_ends.h's endpoint_of.
//
//   EXPECT_EQ(endpoint_of(client.local_endpoint()), test::v4(127, 0, 0, 1, port));
#pragma once

#include <cstdint>

#include "platform/peer_user.h"

namespace norta::test {

TcpEndpoint v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port);

// [::1]:port
TcpEndpoint v6_loopback(std::uint16_t port);

}  // namespace norta::test
