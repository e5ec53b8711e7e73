#include "platform/peer_user.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

namespace norta {
namespace {

std::vector<std::string_view> split_blanks(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < line.size()) {
    at = line.find_first_not_of(" \t", at);
    if (at == std::string_view::npos) break;
    std::size_t end = line.find_first_of(" \t", at);
    if (end == std::string_view::npos) end = line.size();
    fields.push_back(line.substr(at, end - at));
    at = end;
  }
  return fields;
}

template <typename Number>
std::optional<Number> parse_number(std::string_view text, int base) {
  Number value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return value;
}

// "0100007F:1F90": the kernel prints each 32-bit word of the address as the number it is in host
// memory, so copying the number back into memory gives the bytes in network order.
std::optional<TcpEndpoint> parse_endpoint(std::string_view text, bool v6) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view address = text.substr(0, colon);
  const std::size_t words = v6 ? 4 : 1;
  if (address.size() != words * 8) return std::nullopt;
  TcpEndpoint endpoint;
  endpoint.v6 = v6;
  for (std::size_t i = 0; i < words; ++i) {
    const auto word = parse_number<std::uint32_t>(address.substr(i * 8, 8), 16);
    if (!word) return std::nullopt;
    std::memcpy(endpoint.address.data() + i * 4, &*word, 4);
  }
  const auto port = parse_number<std::uint16_t>(text.substr(colon + 1), 16);
  if (!port) return std::nullopt;
  endpoint.port = *port;
  return endpoint;
}

}  // namespace

std::optional<std::uint64_t> connection_owner(const std::vector<TcpTableRow>& rows,
                                              const TcpEndpoint& client,
                                              const TcpEndpoint& server) {
  std::optional<std::uint64_t> owner;
  for (const auto& row : rows) {
    if (row.local != client || row.remote != server) continue;
    if (owner && *owner != row.uid_or_pid) return std::nullopt;
    owner = row.uid_or_pid;
  }
  return owner;
}

namespace {

// The owners of each connection's two ends in one read of the table, in one pass over it.
struct EndOwners {
  std::optional<std::uint64_t> client;  // the row from the client to the server
  std::optional<std::uint64_t> server;  // the row from the server to the client
};

std::vector<EndOwners> end_owners(const std::vector<TcpTableRow>& rows,
                                  std::span<const ConnectionEnds> connections) {
  // Which connection, and which of its ends, each (local, remote) pair stands for.
  std::map<std::pair<TcpEndpoint, TcpEndpoint>, std::vector<std::pair<std::size_t, bool>>> wanted;
  for (std::size_t i = 0; i < connections.size(); ++i) {
    wanted[{connections[i].client, connections[i].server}].emplace_back(i, true);
    wanted[{connections[i].server, connections[i].client}].emplace_back(i, false);
  }
  std::vector<EndOwners> owners(connections.size());
  std::vector<bool> conflicting(connections.size() * 2, false);
  for (const auto& row : rows) {
    const auto found = wanted.find({row.local, row.remote});
    if (found == wanted.end()) continue;
    for (const auto& [index, client_end] : found->second) {
      auto& owner = client_end ? owners[index].client : owners[index].server;
      if (owner && *owner != row.uid_or_pid) conflicting[index * 2 + (client_end ? 0 : 1)] = true;
      owner = row.uid_or_pid;
    }
  }
  for (std::size_t i = 0; i < owners.size(); ++i) {
    if (conflicting[i * 2]) owners[i].client.reset();
    if (conflicting[i * 2 + 1]) owners[i].server.reset();
  }
  return owners;
}

}  // namespace

OwnerVerdict check_connection_owner(const TcpEndpoint& client, const TcpEndpoint& server,
                                    const OwnerSources& sources) {
  const ConnectionEnds ends{client, server};
  return check_connection_owners(std::span(&ends, 1), sources).front();
}

std::vector<OwnerVerdict> check_connection_owners(std::span<const ConnectionEnds> connections,
                                                  const OwnerSources& sources) {
  const OwnerVerdict allowed{true, PeerRefusal::kNone};
  std::vector<OwnerVerdict> verdicts(connections.size());
  const auto first = sources.read_table();
  if (!first) {
    std::fill(verdicts.begin(), verdicts.end(), OwnerVerdict{false, PeerRefusal::kTableUnreadable});
    return verdicts;
  }
  // The connections still to judge, with their owners, and each owner's hold and users.
  struct Owner {
    std::shared_ptr<void> held;
    UserMatch listed = UserMatch::kUnknown;
    UserMatch token = UserMatch::kUnknown;
  };
  std::map<std::uint64_t, Owner> owners;
  std::vector<std::optional<std::uint64_t>> pending(connections.size());
  const auto firsts = end_owners(*first, connections);
  for (std::size_t i = 0; i < connections.size(); ++i) {
    if (firsts[i].server && *firsts[i].server == 0) {
      verdicts[i] = allowed;
    } else if (!firsts[i].client) {
      verdicts[i] = {false, PeerRefusal::kNoOwner};
    } else if (*firsts[i].client == sources.self) {
      verdicts[i] = allowed;
    } else {
      pending[i] = firsts[i].client;
      owners.try_emplace(*firsts[i].client);
    }
  }
  if (owners.empty()) return verdicts;

  // Held until the second read: while a process is open its id cannot name another process.
  for (auto& [id, owner] : owners) owner.held = sources.hold(id);
  for (auto& [id, owner] : owners) {
    owner.listed = sources.listed_user(id);
    if (owner.held) owner.token = sources.token_user(id, owner.held);
  }
  const auto second = sources.read_table();
  const auto seconds = second ? end_owners(*second, connections) : std::vector<EndOwners>();
  for (std::size_t i = 0; i < connections.size(); ++i) {
    if (!pending[i]) continue;
    const Owner& owner = owners.at(*pending[i]);
    if (!second || seconds[i].client != pending[i]) {
      verdicts[i] = {false, PeerRefusal::kOwnerChanged};
    } else if (owner.listed == UserMatch::kOther || owner.token == UserMatch::kOther) {
      verdicts[i] = {false, PeerRefusal::kOtherUser};
    } else if (owner.listed == UserMatch::kSame || owner.token == UserMatch::kSame) {
      verdicts[i] = allowed;
    } else {
      verdicts[i] = {false, PeerRefusal::kOwnerUnreadable};
    }
  }
  return verdicts;
}

bool connection_from_current_user(const TcpEndpoint& client, const TcpEndpoint& server) {
  const ConnectionEnds ends{client, server};
  return connections_from_current_user(std::span(&ends, 1)).front();
}

namespace {
std::mutex refusal_mutex;
PeerRefusalRecord refusal_record;
}  // namespace

PeerRefusalRecord last_peer_refusal() {
  const std::lock_guard lock(refusal_mutex);
  return refusal_record;
}

void note_peer_refusal(PeerRefusal refusal) {
  const std::lock_guard lock(refusal_mutex);
  ++refusal_record.count;
  refusal_record.latest = refusal;
}

std::optional<std::uint64_t> listener_owner(const std::vector<TcpTableRow>& rows,
                                            const TcpEndpoint& listener) {
  const TcpEndpoint any{{}, listener.v6, listener.port};
  std::optional<std::uint64_t> owner;
  for (const auto& row : rows) {
    if (!row.listening || (row.local != listener && row.local != any)) continue;
    if (owner && *owner != row.uid_or_pid) return std::nullopt;
    owner = row.uid_or_pid;
  }
  return owner;
}

std::vector<TcpTableRow> parse_proc_net_tcp(std::string_view text, bool v6) {
  std::vector<TcpTableRow> rows;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    const auto fields = split_blanks(line);
    if (fields.size() < 8 || fields[0].empty() || fields[0].back() != ':') continue;
    const auto local = parse_endpoint(fields[1], v6);
    const auto remote = parse_endpoint(fields[2], v6);
    const auto uid = parse_number<std::uint64_t>(fields[7], 10);
    if (!local || !remote || !uid) continue;
    rows.push_back({*local, *remote, *uid, fields[3] == "0A"});  // TCP_LISTEN
  }
  return rows;
}

}  // namespace norta
