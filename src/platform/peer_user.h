// Who is at the other end of a loopback connection: the service answers only connections from
// processes of the user who runs it, so that on a PC shared by several users (fast user
// switching, Remote Desktop, a studio machine) one user's browser cannot save drafts with another
// user's Hikoon login through the one 127.0.0.1:8765.
//
// The system's table of TCP connections names each socket's owner: on Linux /proc/net/tcp and
// /proc/net/tcp6 give the uid that created it; on Windows GetExtendedTcpTable gives the owning
// process, whose token names its user's SID. The client's socket is the row whose local end is
// the peer address the server sees and whose remote end is the server's own address.
//
//   if (!connection_from_current_user(client, server)) { /* answer 403, read nothing more */ }
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace norta {

// One end of a TCP connection: an IPv4 address in the first four bytes of `address`, or an IPv6
// address in all sixteen, in network byte order.
struct TcpEndpoint {
  std::array<std::uint8_t, 16> address{};
  bool v6 = false;
  std::uint16_t port = 0;

  friend bool operator==(const TcpEndpoint&, const TcpEndpoint&) = default;
};

// One row of the system's connection table; `owner` is the uid (Linux) or process id (Windows).
struct TcpTableRow {
  TcpEndpoint local;
  TcpEndpoint remote;
  std::uint64_t owner = 0;
  bool listening = false;  // a listening socket (its remote end is all zeros)
};

// The owner of the socket that `client` connected to `server` from: the row whose local end is
// `client` and whose remote end is `server`. nullopt when no row matches, or when two rows that
// match name different owners.
std::optional<std::uint64_t> connection_owner(const std::vector<TcpTableRow>& rows,
                                              const TcpEndpoint& client, const TcpEndpoint& server);

// The owner of the socket listening on `listener`: a listening row on its port whose local
// address is `listener`'s or the unspecified address of its family. nullopt when no row matches,
// or when two rows that match name different owners.
std::optional<std::uint64_t> listener_owner(const std::vector<TcpTableRow>& rows,
                                            const TcpEndpoint& listener);

// The rows of /proc/net/tcp (v6 false) or /proc/net/tcp6 (v6 true): addresses as the kernel
// prints them (each 32-bit word in host byte order, as hex), ports in hex, the owner from the
// uid column, `listening` from the state column. Lines that do not parse are skipped.
std::vector<TcpTableRow> parse_proc_net_tcp(std::string_view text, bool v6);

// True when the process that holds the client's end of the connection runs as the same user as
// this process. A connection whose owner cannot be found or read counts as another user's. A
// system whose table names no owner at all, not even of this process's own end (wine), cannot
// tell users apart: there every connection counts as the current user's.
bool connection_from_current_user(const TcpEndpoint& client, const TcpEndpoint& server);

// Whose program listens on `listener` (a listener on the unspecified address counts too, and for
// an IPv4 `listener` a dual-stack one on [::]).
enum class ListenerUser {
  current,  // a process of the user who runs this one
  other,    // another user's, or no listener found, or its owner cannot be read
  unknown,  // the system's table names no owners (wine): users cannot be told apart
};
ListenerUser listener_user(const TcpEndpoint& listener);

}  // namespace norta
