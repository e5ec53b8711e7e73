#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/peer_user.h"

namespace norta {

namespace {

// The table's rows; none when it cannot be read.
std::vector<TcpTableRow> proc_net_tcp(bool v6) {
  std::ifstream table(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
  if (!table) return {};
  std::ostringstream text;
  text << table.rdbuf();
  return parse_proc_net_tcp(text.str(), v6);
}

}  // namespace

bool connection_from_current_user(const TcpEndpoint& client, const TcpEndpoint& server) {
  const auto owner = connection_owner(proc_net_tcp(server.v6), client, server);
  if (owner && *owner == static_cast<std::uint64_t>(::geteuid())) return true;
  note_peer_refusal(owner ? PeerRefusal::kOtherUser : PeerRefusal::kNoOwner);
  return false;
}

ListenerUser listener_user(const TcpEndpoint& listener) {
  auto owner = listener_owner(proc_net_tcp(listener.v6), listener);
  // A dual-stack socket on [::] takes IPv4 connections too.
  if (!owner && !listener.v6)
    owner = listener_owner(proc_net_tcp(true), TcpEndpoint{{}, true, listener.port});
  return owner && *owner == static_cast<std::uint64_t>(::geteuid()) ? ListenerUser::current
                                                                    : ListenerUser::other;
}

}  // namespace norta
