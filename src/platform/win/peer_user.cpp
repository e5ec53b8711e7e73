#include <winsock2.h>

#include <ws2tcpip.h>

#include <windows.h>

#include <iphlpapi.h>

#include <cstring>
#include <vector>

#include "platform/peer_user.h"
#include "platform/win/win_support.h"

namespace norta {
namespace {

std::uint16_t port_of(DWORD network_order) {
  return ::ntohs(static_cast<u_short>(network_order & 0xFFFF));
}

// The connection table of one address family, with owning process ids.
std::vector<TcpTableRow> tcp_table(bool v6,
                                   TCP_TABLE_CLASS kind = TCP_TABLE_OWNER_PID_CONNECTIONS) {
  const ULONG family = v6 ? AF_INET6 : AF_INET;
  std::vector<unsigned char> buffer;
  DWORD size = 0;
  DWORD result = ERROR_INSUFFICIENT_BUFFER;
  // The table can grow between the size query and the read; a few tries are plenty.
  for (int attempt = 0; attempt < 4 && result == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    buffer.resize(size);
    result = ::GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE, family,
                                   kind, 0);
  }
  std::vector<TcpTableRow> rows;
  if (result != NO_ERROR) return rows;
  if (v6) {
    const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCP6ROW_OWNER_PID& row = table->table[i];
      TcpTableRow out;
      out.local.v6 = out.remote.v6 = true;
      std::memcpy(out.local.address.data(), row.ucLocalAddr, 16);
      std::memcpy(out.remote.address.data(), row.ucRemoteAddr, 16);
      out.local.port = port_of(row.dwLocalPort);
      out.remote.port = port_of(row.dwRemotePort);
      out.owner = row.dwOwningPid;
      out.listening = row.dwState == MIB_TCP_STATE_LISTEN;
      rows.push_back(out);
    }
  } else {
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& row = table->table[i];
      TcpTableRow out;
      std::memcpy(out.local.address.data(), &row.dwLocalAddr, 4);
      std::memcpy(out.remote.address.data(), &row.dwRemoteAddr, 4);
      out.local.port = port_of(row.dwLocalPort);
      out.remote.port = port_of(row.dwRemotePort);
      out.owner = row.dwOwningPid;
      out.listening = row.dwState == MIB_TCP_STATE_LISTEN;
      rows.push_back(out);
    }
  }
  return rows;
}

// The TOKEN_USER of a process's token, or empty when it cannot be read (a process of another
// user normally cannot even be opened).
std::vector<unsigned char> token_user_of(HANDLE process) {
  HANDLE raw_token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw_token)) return {};
  const win::Handle token(raw_token);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
    return {};
  }
  return buffer;
}

PSID sid_in(std::vector<unsigned char>& token_user) {
  return reinterpret_cast<TOKEN_USER*>(token_user.data())->User.Sid;
}

// True when process `pid` runs as the user who runs this process.
bool process_of_current_user(DWORD pid) {
  if (pid == ::GetCurrentProcessId()) return true;
  const win::Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) return false;
  auto theirs = token_user_of(process.get());
  auto ours = token_user_of(::GetCurrentProcess());
  return !theirs.empty() && !ours.empty() && ::EqualSid(sid_in(theirs), sid_in(ours));
}

}  // namespace

bool connection_from_current_user(const TcpEndpoint& client, const TcpEndpoint& server) {
  const std::vector<TcpTableRow> rows = tcp_table(server.v6);
  // The server's end of the connection is this process's own socket. A system that names no
  // owner even for it (wine gives every row process id 0) offers nothing to check against; on
  // Windows it always carries this process's id.
  const auto own_end = connection_owner(rows, server, client);
  if (own_end && *own_end == 0) return true;
  const auto owner = connection_owner(rows, client, server);
  if (!owner) return false;
  return process_of_current_user(static_cast<DWORD>(*owner));
}

ListenerUser listener_user(const TcpEndpoint& listener) {
  auto owner = listener_owner(tcp_table(listener.v6, TCP_TABLE_OWNER_PID_LISTENER), listener);
  if (!owner && !listener.v6) {
    owner = listener_owner(tcp_table(true, TCP_TABLE_OWNER_PID_LISTENER),
                           TcpEndpoint{{}, true, listener.port});
  }
  if (!owner) return ListenerUser::other;
  // Process id 0 (the idle process) never listens on Windows; wine gives it to every row.
  if (*owner == 0) return ListenerUser::unknown;
  return process_of_current_user(static_cast<DWORD>(*owner)) ? ListenerUser::current
                                                             : ListenerUser::other;
}

}  // namespace norta
