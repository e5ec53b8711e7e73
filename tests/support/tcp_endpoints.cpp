#include "support/tcp_endpoints.h"

#include <algorithm>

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
  endpoint.address[15] = 1;
  endpoint.port = port;
  return endpoint;
}

TcpEndpoint endpoint_of(const boost::asio::ip::tcp::endpoint& endpoint) {
  namespace ip = boost::asio::ip;
  TcpEndpoint end;
  end.port = endpoint.port();
  ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = ip::make_address_v4(ip::v4_mapped, address.to_v6());
  }
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), end.address.begin());
  } else {
    const auto bytes = address.to_v6().to_bytes();
    std::copy(bytes.begin(), bytes.end(), end.address.begin());
    end.v6 = true;
  }
  return end;
}

}  // namespace norta::test
