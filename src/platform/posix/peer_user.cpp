#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/peer_user.h"
#include "platform/posix/sock_diag.h"

namespace norta {

namespace {

// The table's rows; nullopt when it cannot be read (out of descriptors, no /proc).
std::optional<std::vector<TcpTableRow>> proc_net_tcp(bool v6) {
  std::ifstream table(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
  if (!table) return std::nullopt;
  std::ostringstream text;
  text << table.rdbuf();
  if (table.bad()) return std::nullopt;
  return parse_proc_net_tcp(text.str(), v6);
}

std::uint64_t current_uid() { return static_cast<std::uint64_t>(::geteuid()); }

// The client's uid from /proc, for a kernel whose netlink does not answer.
OwnerVerdict verdict_from_proc(const ConnectionEnds& ends) {
  const auto rows = proc_net_tcp(ends.server.v6);
  if (!rows) return {false, PeerRefusal::kTableUnreadable};
  const auto owner = connection_owner(*rows, ends.client, ends.server);
  if (!owner) return {false, PeerRefusal::kNoOwner};
  if (*owner != current_uid()) return {false, PeerRefusal::kOtherUser};
  return {true, PeerRefusal::kNone};
}

OwnerVerdict owner_verdict(const ConnectionEnds& ends) {
  using Kind = SockDiagAnswer::Kind;
  const SockDiagAnswer client = sock_diag_owner(ends.client, ends.server);
  if (client.kind == Kind::kOwner) {
    if (client.uid == current_uid()) return {true, PeerRefusal::kNone};
    return {false, PeerRefusal::kOtherUser};
  }
  if (client.kind == Kind::kNoSocket) {
    // The kernel answers ENOENT also when it has no diagnostics for TCP at all: the server's own
    // end, open for as long as this check runs, tells the two apart.
    if (sock_diag_owner(ends.server, ends.client).kind == Kind::kOwner) {
      return {false, PeerRefusal::kNoOwner};
    }
  }
  return verdict_from_proc(ends);
}

}  // namespace

std::vector<bool> connections_from_current_user(std::span<const ConnectionEnds> connections) {
  std::vector<bool> allowed;
  allowed.reserve(connections.size());
  for (const auto& ends : connections) {
    const OwnerVerdict verdict = owner_verdict(ends);
    if (!verdict.allowed) note_peer_refusal(verdict.refusal);
    allowed.push_back(verdict.allowed);
  }
  return allowed;
}

void prepare_owner_check(const std::optional<TcpEndpoint>&) { prepare_sock_diag(); }

ListenerUser listener_user(const TcpEndpoint& listener) {
  const auto rows = [](bool v6) { return proc_net_tcp(v6).value_or(std::vector<TcpTableRow>{}); };
  auto owner = listener_owner(rows(listener.v6), listener);
  // A dual-stack socket on [::] takes IPv4 connections too.
  if (!owner && !listener.v6)
    owner = listener_owner(rows(true), TcpEndpoint{{}, true, listener.port});
  return owner && *owner == current_uid() ? ListenerUser::current : ListenerUser::other;
}

}  // namespace norta
