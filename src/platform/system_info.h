// Facts about the system the program runs on: its memory, and for tests that must tell a stand-in
// from the real thing, whether it is one.
//
//   if (running_under_wine()) GTEST_SKIP() << "…";
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace norta {

// The machine's physical memory in bytes, or 0 when the system does not say.
std::uint64_t physical_memory_bytes();

// True when this Windows program runs under wine; false on Linux and on real Windows.
bool running_under_wine();

// How the window names another account of this machine: "另一位 Windows 用户" on Windows,
// "另一位用户" elsewhere.
std::string_view other_account_name();

// Whether a listening socket should set SO_REUSEADDR. On POSIX it only lets a restarted server
// bind over connections still in TIME_WAIT; on Windows it would let the socket take over a port
// that another program listens on, so there it stays off and a held port fails to bind.
bool listener_reuses_address();

// Why a listening socket could not bind its port, as far as the window words it apart.
enum class ListenFailure {
  port_in_use,    // another program listens on it (EADDRINUSE, WSAEADDRINUSE)
  port_reserved,  // Windows: in a range the system reserves (Hyper-V, WSL, Docker) or held
                  // exclusively by another program (WSAEACCES)
  not_permitted,  // POSIX: a privileged port (EACCES)
  other,
};
// The kind of `code`, a system-category code as the server throws it (or a generic one).
ListenFailure listen_failure_kind(const std::error_code& code);

// The system's description of `code` in UTF-8, without the line end. On Windows a system-category
// code is worded by FormatMessageW in the user's language, never through the ANSI code page.
std::string system_error_text(const std::error_code& code);

}  // namespace norta
