// The owner of one TCP socket, asked of the kernel by the socket's exact addresses and ports over
// netlink (NETLINK_SOCK_DIAG, SOCK_DIAG_BY_FAMILY without a dump): a hash lookup in the kernel
// whatever the number of connections, where /proc/net/tcp lists every one of them.
//
// One netlink socket is kept open for the life of the process, opened by prepare_sock_diag (the
// server calls it as it starts) or by the first lookup. A lookup then needs no new descriptor, so
// it still answers when the process has run out of them, which is just when a flood of idle
// connections needs the owner check most. Lookups share that socket under a lock; any thread.
//
//   const SockDiagAnswer answer = sock_diag_owner(client, server);
//   if (answer.kind == SockDiagAnswer::Kind::kOwner) { /* answer.uid */ }
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/peer_user.h"

namespace norta {

struct SockDiagAnswer {
  enum class Kind {
    kOwner,        // the socket asked for, owned by `uid`
    kNoSocket,     // the kernel knows no socket with those ends
    kUnavailable,  // netlink cannot answer (no socket, an error, a reply that does not parse)
    kNoReply,      // (parsing only) nothing in the bytes answers this request: read on
  };
  Kind kind = Kind::kUnavailable;
  std::uint32_t uid = 0;

  friend bool operator==(const SockDiagAnswer&, const SockDiagAnswer&) = default;
};

// The netlink message that asks for the TCP socket whose local end is `local` and whose remote
// end is `remote` (one family: IPv4 ends are asked as IPv4, which the kernel also matches against
// IPv6 sockets connected through v4-mapped addresses).
std::vector<std::uint8_t> sock_diag_request(const TcpEndpoint& local, const TcpEndpoint& remote,
                                            std::uint32_t sequence);

// What the kernel's reply bytes say about request `sequence`, which asked for local/remote:
// kOwner only for a message that names exactly those ends (an IPv6 socket's v4-mapped addresses
// count as the IPv4 ends), kNoSocket for ENOENT or a message naming another socket (the kernel
// falls back to a listener on the port), kUnavailable for any other error or damaged bytes, and
// kNoReply when no message carries `sequence` (a late reply to an earlier request).
SockDiagAnswer parse_sock_diag_reply(std::span<const std::uint8_t> reply, std::uint32_t sequence,
                                     const TcpEndpoint& local, const TcpEndpoint& remote);

// Asks the kernel for the owner of the socket with these ends, on the kept netlink socket.
SockDiagAnswer sock_diag_owner(const TcpEndpoint& local, const TcpEndpoint& remote);

// Opens the kept netlink socket now, while descriptors are still to be had. Idempotent.
void prepare_sock_diag();

}  // namespace norta
