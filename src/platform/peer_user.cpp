#include "platform/peer_user.h"

#include <charconv>
#include <cstring>
#include <mutex>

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
    if (owner && *owner != row.owner) return std::nullopt;
    owner = row.owner;
  }
  return owner;
}

OwnerVerdict check_connection_owner(const TcpEndpoint& client, const TcpEndpoint& server,
                                    const OwnerSources& sources) {
  const auto refuse = [](PeerRefusal why) { return OwnerVerdict{false, why}; };
  const auto first = sources.read_table();
  if (!first) return refuse(PeerRefusal::kNoOwner);
  const auto own_end = connection_owner(*first, server, client);
  if (own_end && *own_end == 0) return {true, PeerRefusal::kNone};
  const auto owner = connection_owner(*first, client, server);
  if (!owner) return refuse(PeerRefusal::kNoOwner);
  if (*owner == sources.self) return {true, PeerRefusal::kNone};

  // Held until the second read: while it is open its id cannot name another process.
  const std::shared_ptr<void> held = sources.hold(*owner);
  const UserMatch listed = sources.listed_user(*owner);
  const UserMatch token = held ? sources.token_user(*owner, held) : UserMatch::kUnknown;
  const auto second = sources.read_table();
  if (!second || connection_owner(*second, client, server) != owner) {
    return refuse(PeerRefusal::kOwnerChanged);
  }
  if (listed == UserMatch::kOther || token == UserMatch::kOther) {
    return refuse(PeerRefusal::kOtherUser);
  }
  if (listed == UserMatch::kSame || token == UserMatch::kSame) return {true, PeerRefusal::kNone};
  return refuse(PeerRefusal::kOwnerUnreadable);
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
    if (owner && *owner != row.owner) return std::nullopt;
    owner = row.owner;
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
