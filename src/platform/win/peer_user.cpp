#include <winsock2.h>

#include <ws2tcpip.h>

#include <windows.h>

#include <iphlpapi.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "platform/peer_user.h"
#include "platform/win/win_support.h"

// The level-1 process enumeration (wtsapi32.dll, Windows 7 and later), which mingw-w64's header
// does not declare.
extern "C" {
__declspec(dllimport) BOOL WINAPI
    WTSEnumerateProcessesExW(HANDLE server, DWORD* level, DWORD session, LPWSTR* info,
                             DWORD* count);
__declspec(dllimport) BOOL WINAPI WTSFreeMemoryExW(int type, PVOID memory, ULONG entries);
}

namespace norta {
namespace {

std::uint16_t port_of(DWORD network_order) {
  return ::ntohs(static_cast<u_short>(network_order & 0xFFFF));
}

// WTS_PROCESS_INFO_EXW.
struct ProcessInfoEx {
  DWORD SessionId;
  DWORD ProcessId;
  LPWSTR pProcessName;
  PSID pUserSid;
  DWORD NumberOfThreads;
  DWORD HandleCount;
  DWORD PagefileUsage;
  DWORD PeakPagefileUsage;
  DWORD WorkingSetSize;
  DWORD PeakWorkingSetSize;
  LARGE_INTEGER UserTime;
  LARGE_INTEGER KernelTime;
};
constexpr DWORD kAnySession = static_cast<DWORD>(-2);  // WTS_ANY_SESSION
constexpr int kProcessInfoLevel1 = 1;                  // WTSTypeProcessInfoLevel1

// The connection table of one address family, with owning process ids; nullopt when it cannot
// be read. Connections come and go between the size query and the read, so each try asks for a
// quarter more room than the last answer, and there are enough tries that churn never wins.
std::optional<std::vector<TcpTableRow>> tcp_table(
    bool v6, TCP_TABLE_CLASS kind = TCP_TABLE_OWNER_PID_CONNECTIONS) {
  const ULONG family = v6 ? AF_INET6 : AF_INET;
  std::vector<unsigned char> buffer;
  DWORD size = 0;
  DWORD result = ERROR_INSUFFICIENT_BUFFER;
  for (int attempt = 0; attempt < 16 && result == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    buffer.resize(size == 0 ? 0 : size + size / 4 + 4096);
    size = static_cast<DWORD>(buffer.size());
    result = ::GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE, family,
                                   kind, 0);
  }
  if (result != NO_ERROR) return std::nullopt;
  std::vector<TcpTableRow> rows;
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

// The TOKEN_USER of a process's token, or empty when it cannot be read.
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

UserMatch compare(PSID theirs, std::vector<unsigned char>& ours) {
  if (theirs == nullptr || ours.empty() || !::IsValidSid(theirs)) return UserMatch::kUnknown;
  return ::EqualSid(theirs, sid_in(ours)) ? UserMatch::kSame : UserMatch::kOther;
}

// The user the session manager lists for a process. Enumerating every session needs an
// administrator; a user's own processes are all in the sessions it may enumerate, so on refusal
// this process's own session is enough.
UserMatch listed_user_of(DWORD pid, std::vector<unsigned char>& ours) {
  DWORD own_session = 0;
  ::ProcessIdToSessionId(::GetCurrentProcessId(), &own_session);
  for (const DWORD session : {kAnySession, own_session}) {
    DWORD level = 1;
    LPWSTR raw = nullptr;
    DWORD count = 0;
    if (!WTSEnumerateProcessesExW(nullptr, &level, session, &raw, &count) || raw == nullptr) {
      continue;
    }
    const auto* processes = reinterpret_cast<const ProcessInfoEx*>(raw);
    UserMatch match = UserMatch::kUnknown;
    for (DWORD i = 0; i < count; ++i) {
      if (processes[i].ProcessId == pid) match = compare(processes[i].pUserSid, ours);
    }
    WTSFreeMemoryExW(kProcessInfoLevel1, raw, count);
    if (match != UserMatch::kUnknown) return match;
  }
  return UserMatch::kUnknown;
}

// True when process `pid` runs as this user: by the session manager's list or, where that does
// not tell, by its token.
bool process_of_current_user(DWORD pid, std::vector<unsigned char>& ours) {
  if (pid == ::GetCurrentProcessId()) return true;
  const UserMatch listed = listed_user_of(pid, ours);
  if (listed != UserMatch::kUnknown) return listed == UserMatch::kSame;
  const win::Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) return false;
  auto theirs = token_user_of(process.get());
  return !theirs.empty() && compare(sid_in(theirs), ours) == UserMatch::kSame;
}

}  // namespace

bool connection_from_current_user(const TcpEndpoint& client, const TcpEndpoint& server) {
  auto ours = token_user_of(::GetCurrentProcess());
  OwnerSources sources;
  sources.read_table = [&server] { return tcp_table(server.v6); };
  sources.self = ::GetCurrentProcessId();
  sources.hold = [](std::uint64_t pid) -> std::shared_ptr<void> {
    HANDLE process =
        ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return nullptr;
    return {process, [](HANDLE handle) { ::CloseHandle(handle); }};
  };
  sources.listed_user = [&ours](std::uint64_t pid) {
    return listed_user_of(static_cast<DWORD>(pid), ours);
  };
  sources.token_user = [&ours](std::uint64_t, const std::shared_ptr<void>& held) {
    auto theirs = token_user_of(held.get());
    return theirs.empty() ? UserMatch::kUnknown : compare(sid_in(theirs), ours);
  };
  const OwnerVerdict verdict = check_connection_owner(client, server, sources);
  if (!verdict.allowed) note_peer_refusal(verdict.refusal);
  return verdict.allowed;
}

ListenerUser listener_user(const TcpEndpoint& listener) {
  const auto listeners = [](bool v6) {
    return tcp_table(v6, TCP_TABLE_OWNER_PID_LISTENER).value_or(std::vector<TcpTableRow>{});
  };
  auto owner = listener_owner(listeners(listener.v6), listener);
  if (!owner && !listener.v6) {
    owner = listener_owner(listeners(true), TcpEndpoint{{}, true, listener.port});
  }
  if (!owner) return ListenerUser::other;
  // Process id 0 (the idle process) never listens on Windows; wine gives it to every row.
  if (*owner == 0) return ListenerUser::unknown;
  auto ours = token_user_of(::GetCurrentProcess());
  return process_of_current_user(static_cast<DWORD>(*owner), ours) ? ListenerUser::current
                                                                   : ListenerUser::other;
}

}  // namespace norta
