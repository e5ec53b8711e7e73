// Why a listening socket could not bind its port, as far as the window words it apart.
//
//   switch (listen_failure_kind(code)) { case ListenFailure::port_in_use: ... }
#pragma once

#include <system_error>

namespace norta {

enum class ListenFailure {
  port_in_use,    // another program listens on it (EADDRINUSE, WSAEADDRINUSE)
  port_reserved,  // Windows: in a range the system reserves (Hyper-V, WSL, Docker) or held
                  // exclusively by another program (WSAEACCES)
  not_permitted,  // POSIX: a privileged port (EACCES)
  other,
};

// The kind of `code`, a system-category code as the server throws it (or a generic one).
ListenFailure listen_failure_kind(const std::error_code& code);

}  // namespace norta
