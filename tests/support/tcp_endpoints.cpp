/*
 * Builds endpoint values from plain numbers, leaving the fields it does not assign at their
 * defaults.
 */
#include "support/tcp_endpoints.h"

namespace norta::test {

TcpEndpoint v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  TcpEndpoint endpoint;
  endpoint.address = {a, b, c, d};
  endpoint.port = port;
  return endpoint;
}

TcpEndpoint v6_loopback(std::uint16_t port) {
  TcpEndpoint endpoint;
  endpoint.v6 = true;
  // The address ::1 is fifteen zero bytes followed by a 1.
  endpoint.address[15] = 1;
  endpoint.port = port;
  return endpoint;
}

}  // namespace norta::test
