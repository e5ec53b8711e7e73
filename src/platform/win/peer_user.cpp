#include <winsock2.h>

#include <ws2tcpip.h>

#include <windows.h>

#include <iphlpapi.h>

#include <atomic>
#include <cstring>
#include <map>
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
      out.uid_or_pid = row.dwOwningPid;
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
      out.uid_or_pid = row.dwOwningPid;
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

// The users the session manager lists for processes, read once and asked for many: enumerating
// every session needs an administrator; a user's own processes are all in the sessions it may
// enumerate, so a process not listed (or every process, on refusal) is looked for in this
// process's own session, read at most once more.
class ListedUsers {
 public:
  explicit ListedUsers(std::vector<unsigned char>& ours) : ours_(ours) {}

  UserMatch of(DWORD pid) {
    if (!all_) all_ = read(kAnySession);
    if (const auto found = all_->find(pid); found != all_->end()) return found->second;
    if (!own_) {
      DWORD own_session = 0;
      ::ProcessIdToSessionId(::GetCurrentProcessId(), &own_session);
      own_ = read(own_session);
    }
    const auto found = own_->find(pid);
    return found == own_->end() ? UserMatch::kUnknown : found->second;
  }

 private:
  // Each listed process's user, as compared with ours; only those the list names a user for.
  std::map<DWORD, UserMatch> read(DWORD session) {
    std::map<DWORD, UserMatch> users;
    DWORD level = 1;
    LPWSTR raw = nullptr;
    DWORD count = 0;
    if (!WTSEnumerateProcessesExW(nullptr, &level, session, &raw, &count) || raw == nullptr) {
      return users;
    }
    const auto* processes = reinterpret_cast<const ProcessInfoEx*>(raw);
    for (DWORD i = 0; i < count; ++i) {
      const UserMatch match = compare(processes[i].pUserSid, ours_);
      if (match != UserMatch::kUnknown) users[processes[i].ProcessId] = match;
    }
    WTSFreeMemoryExW(kProcessInfoLevel1, raw, count);
    return users;
  }

  std::vector<unsigned char>& ours_;
  std::optional<std::map<DWORD, UserMatch>> all_;
  std::optional<std::map<DWORD, UserMatch>> own_;
};

// True when process `pid` runs as this user: by the session manager's list or, where that does
// not tell, by its token.
bool process_of_current_user(DWORD pid, std::vector<unsigned char>& ours) {
  if (pid == ::GetCurrentProcessId()) return true;
  const UserMatch listed = ListedUsers(ours).of(pid);
  if (listed != UserMatch::kUnknown) return listed == UserMatch::kSame;
  const win::Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) return false;
  auto theirs = token_user_of(process.get());
  return !theirs.empty() && compare(sid_in(theirs), ours) == UserMatch::kSame;
}

// The owning process of the socket listening on `listener` (or, for an IPv4 `listener`, of a
// dual-stack one on [::]); nullopt when none is found.
std::optional<std::uint64_t> owner_of_listener(const TcpEndpoint& listener) {
  const auto listeners = [](bool v6) {
    return tcp_table(v6, TCP_TABLE_OWNER_PID_LISTENER).value_or(std::vector<TcpTableRow>{});
  };
  auto owner = listener_owner(listeners(listener.v6), listener);
  if (!owner && !listener.v6) {
    owner = listener_owner(listeners(true), TcpEndpoint{{}, true, listener.port});
  }
  return owner;
}

// Whether the system's table names sockets' owners, told once by the row of this process's own
// listener (from prepare_owner_check, or else the first judged connection's): process id 0 (the
// idle process) never listens on Windows, and wine gives it to every row. Where owners are not
// named, users cannot be told apart and the table is not read again: wine builds each row's
// owner by looking through its processes' descriptors, so one read with a thousand connections
// open takes seconds.
constexpr int kOwnersUnknown = 0;
constexpr int kOwnersNamed = 1;
constexpr int kOwnersUnnamed = 2;
std::atomic<int> owners_named{kOwnersUnknown};

bool system_names_owners(const TcpEndpoint& listener) {
  if (owners_named.load() == kOwnersUnknown) {
    if (const auto owner = owner_of_listener(listener)) {
      owners_named.store(*owner == 0 ? kOwnersUnnamed : kOwnersNamed);
    }
  }
  return owners_named.load() != kOwnersUnnamed;
}

}  // namespace

std::vector<bool> connections_from_current_user(std::span<const ConnectionEnds> connections) {
  std::vector<bool> allowed;
  if (connections.empty()) return allowed;
  if (!system_names_owners(connections.front().server)) {
    return std::vector<bool>(connections.size(), true);
  }
  auto ours = token_user_of(::GetCurrentProcess());
  OwnerSources sources;
  sources.self = ::GetCurrentProcessId();
  sources.hold = [](std::uint64_t pid) -> std::shared_ptr<void> {
    HANDLE process =
        ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return nullptr;
    return {process, [](HANDLE handle) { ::CloseHandle(handle); }};
  };
  sources.token_user = [&ours](std::uint64_t, const std::shared_ptr<void>& held) {
    auto theirs = token_user_of(held.get());
    return theirs.empty() ? UserMatch::kUnknown : compare(sid_in(theirs), ours);
  };
  // Each family's connections are judged against that family's table.
  std::vector<OwnerVerdict> verdicts(connections.size());
  for (const bool family_v6 : {false, true}) {
    std::vector<ConnectionEnds> family;
    std::vector<std::size_t> places;
    for (std::size_t i = 0; i < connections.size(); ++i) {
      if (connections[i].server.v6 != family_v6) continue;
      family.push_back(connections[i]);
      places.push_back(i);
    }
    if (family.empty()) continue;
    sources.read_table = [family_v6] { return tcp_table(family_v6); };
    // One process list for the batch, read on the first ask: check_connection_owners asks only
    // once every owner is held, so no id in it can have passed to another process.
    ListedUsers listed(ours);
    sources.listed_user = [&listed](std::uint64_t pid) {
      return listed.of(static_cast<DWORD>(pid));
    };
    const auto judged = check_connection_owners(family, sources);
    for (std::size_t i = 0; i < judged.size(); ++i) verdicts[places[i]] = judged[i];
  }
  allowed.reserve(verdicts.size());
  for (const OwnerVerdict& verdict : verdicts) {
    if (!verdict.allowed) note_peer_refusal(verdict.refusal);
    allowed.push_back(verdict.allowed);
  }
  return allowed;
}

void prepare_owner_check(const std::optional<TcpEndpoint>& listener) {
  if (listener) (void)system_names_owners(*listener);
}

ListenerUser listener_user(const TcpEndpoint& listener) {
  const auto owner = owner_of_listener(listener);
  if (!owner) return ListenerUser::other;
  // Process id 0 (the idle process) never listens on Windows; wine gives it to every row.
  if (*owner == 0) return ListenerUser::unknown;
  auto ours = token_user_of(::GetCurrentProcess());
  return process_of_current_user(static_cast<DWORD>(*owner), ours) ? ListenerUser::current
                                                                   : ListenerUser::other;
}

}  // namespace norta
