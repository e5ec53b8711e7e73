// Who is at the other end of a loopback connection: the service answers only connections from
// processes of the user who runs it, so that on a PC shared by several users (fast user
// switching, Remote Desktop, a studio machine) one user's browser cannot save drafts with another
// user's Hikoon login through the one 127.0.0.1:8765.
//
// The system names each socket's owner. On Linux the kernel tells the uid that created the
// client's socket, asked by its exact ends over netlink (sock_diag), or, where netlink cannot
// answer, by its row in /proc/net/tcp or /proc/net/tcp6; on Windows GetExtendedTcpTable gives the
// owning process. The client's socket is the one whose local end is the peer address the server
// sees and whose remote end is the server's own address. On Windows that process's user comes from
// the session's process list (WTSEnumerateProcessesExW, which needs no handle to the process: a
// sandboxed browser process denies even a query handle), cross-checked against the process's
// token where the process opens; the process is held open while the table is read a second time,
// which must name the same owner, so that a process id reused meanwhile cannot pass.
//
//   if (!connection_from_current_user(client, server)) { /* answer 403, read nothing more */ }
//
// Each refusal is noted in a record the window reads (last_peer_refusal), so that its status
// line can say why another program's connection was turned away.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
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
  friend auto operator<=>(const TcpEndpoint&, const TcpEndpoint&) = default;
};

// Both ends of one accepted connection, as the server sees them.
struct ConnectionEnds {
  TcpEndpoint client;
  TcpEndpoint server;
};

// One row of the system's connection table.
struct TcpTableRow {
  TcpEndpoint local;
  TcpEndpoint remote;
  std::uint64_t uid_or_pid = 0;  // the owner: a uid on Linux, a process id on Windows
  bool listening = false;        // a listening socket (its remote end is all zeros)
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

// Why a connection was refused.
enum class PeerRefusal {
  kNone,             // (no refusal yet)
  kNoOwner,          // no socket in the table matches the client's end
  kOwnerChanged,     // the second read of the table named another owner (or none)
  kOtherUser,        // a source named another user
  kOwnerUnreadable,  // no source could name the owner's user
  kTableUnreadable,  // the system's connection table could not be read (out of descriptors)
};

struct OwnerVerdict {
  bool allowed = false;
  PeerRefusal refusal = PeerRefusal::kNone;  // kNone when allowed

  friend bool operator==(const OwnerVerdict&, const OwnerVerdict&) = default;
};

// What one source says about the user of a process.
enum class UserMatch { kUnknown, kSame, kOther };

// The sources the owner check reads, in this order: the table, a hold on the owning process
// (nullptr when it does not open), the process list's user, the token's user (given the hold;
// kUnknown without one), the table again. Windows passes the system's sources; tests pass fakes.
struct OwnerSources {
  std::function<std::optional<std::vector<TcpTableRow>>()> read_table;  // nullopt: unreadable
  std::uint64_t self = 0;                                               // this process's owner id
  std::function<std::shared_ptr<void>(std::uint64_t owner)> hold;
  std::function<UserMatch(std::uint64_t owner)> listed_user;
  std::function<UserMatch(std::uint64_t owner, const std::shared_ptr<void>& held)> token_user;
};

// The decision. A table that names no owner even for the server's own end (wine gives every row
// id 0) cannot tell users apart: allowed. This process's own connection: allowed. Otherwise both
// reads must name the same owner, no source may name another user, and at least one must name
// this user: the process list alone suffices (a sandboxed browser), as does the token alone.
OwnerVerdict check_connection_owner(const TcpEndpoint& client, const TcpEndpoint& server,
                                    const OwnerSources& sources);

// The same decision for every connection of a batch, with one read of the table before the holds
// and one after, whatever the batch's size: every owner is held (once each) before the first
// listed_user call and until the second read. Every connection must have been accepted before
// the call, so that the first read shows each one's client as it is, never an earlier socket
// that used the same ends.
std::vector<OwnerVerdict> check_connection_owners(std::span<const ConnectionEnds> connections,
                                                  const OwnerSources& sources);

// The latest refusal of this process and how many there have been; `count` grows by one with
// each refusal, so a reader that remembers it sees new ones. Any thread.
struct PeerRefusalRecord {
  std::uint64_t count = 0;
  PeerRefusal latest = PeerRefusal::kNone;
};
PeerRefusalRecord last_peer_refusal();
void note_peer_refusal(PeerRefusal refusal);

// True when the process that holds the client's end of the connection runs as the same user as
// this process. A connection whose owner cannot be found or read counts as another user's. A
// system whose table names no owner at all, not even of this process's own end (wine), cannot
// tell users apart: there every connection counts as the current user's.
//
// Linux asks the kernel for the client's socket by its exact ends over netlink (a lookup, not a
// listing); /proc/net/tcp is read only where netlink cannot answer. Windows reads the connection
// table once for a whole batch (and once more to confirm it).
bool connection_from_current_user(const TcpEndpoint& client, const TcpEndpoint& server);

// The same for every connection of a batch, each accepted before the call: one verdict each, in
// order. Each refusal is noted (note_peer_refusal).
std::vector<bool> connections_from_current_user(std::span<const ConnectionEnds> connections);

// Opens now what the owner check keeps open (Linux: its netlink socket), so that later checks
// need no new descriptor. Windows, given the server's bound `listener`, learns from its row
// whether the system's table names owners at all (wine's names none: every row says process 0),
// and where it does not, later checks allow every connection without reading the table, which
// under wine takes seconds once a thousand connections are open. Any thread; idempotent.
void prepare_owner_check(const std::optional<TcpEndpoint>& listener = std::nullopt);

// Whose program listens on `listener` (a listener on the unspecified address counts too, and for
// an IPv4 `listener` a dual-stack one on [::]).
enum class ListenerUser {
  current,  // a process of the user who runs this one
  other,    // another user's, or no listener found, or its owner cannot be read
  unknown,  // the system's table names no owners (wine): users cannot be told apart
};
ListenerUser listener_user(const TcpEndpoint& listener);

}  // namespace norta
