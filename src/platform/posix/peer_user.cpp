#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/peer_user.h"

namespace norta {

bool connection_from_current_user(const TcpEndpoint& client, const TcpEndpoint& server) {
  std::ifstream table(server.v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
  std::optional<std::uint64_t> owner;
  if (table) {
    std::ostringstream text;
    text << table.rdbuf();
    owner = connection_owner(parse_proc_net_tcp(text.str(), server.v6), client, server);
  }
  if (owner && *owner == static_cast<std::uint64_t>(::geteuid())) return true;
  note_peer_refusal(owner ? PeerRefusal::kOtherUser : PeerRefusal::kNoOwner);
  return false;
}

}  // namespace norta
