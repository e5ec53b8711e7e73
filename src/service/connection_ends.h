// The ends of an accepted connection as the owner check takes them (platform/peer_user.h), read
// off its Asio socket: what the server passes to the check, and what the owner check's tests pass
// for real sockets.
//
//   if (const std::optional<ConnectionEnds> ends = ends_of(socket)) ... check ends ...
#pragma once

#include <algorithm>
#include <optional>

#include <boost/asio/ip/tcp.hpp>

#include "platform/peer_user.h"

namespace norta {

// One end: a v4-mapped address (an IPv6 socket's IPv4 peer) as the IPv4 address it carries, as
// the system's connection tables name it.
inline TcpEndpoint endpoint_of(const boost::asio::ip::tcp::endpoint& endpoint) {
  namespace ip = boost::asio::ip;
  TcpEndpoint out;
  out.port = endpoint.port();
  ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = ip::make_address_v4(ip::v4_mapped, address.to_v6());
  }
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), out.address.begin());
  } else {
    const auto bytes = address.to_v6().to_bytes();
    std::copy(bytes.begin(), bytes.end(), out.address.begin());
    out.v6 = true;
  }
  return out;
}

// The connection's two ends; nullopt when the socket no longer tells them (the client reset it).
inline std::optional<ConnectionEnds> ends_of(const boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code remote_error;
  boost::system::error_code local_error;
  const boost::asio::ip::tcp::endpoint remote = socket.remote_endpoint(remote_error);
  const boost::asio::ip::tcp::endpoint local = socket.local_endpoint(local_error);
  if (remote_error || local_error) return std::nullopt;
  return ConnectionEnds{endpoint_of(remote), endpoint_of(local)};
}

}  // namespace norta
