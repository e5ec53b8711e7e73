// The listening socket's options and failures on Windows (socket_options.h, listen_failure.h).
#include <winsock2.h>

#include <windows.h>

#include "platform/listen_failure.h"
#include "platform/socket_options.h"

namespace norta {

bool listener_reuses_address() { return false; }

ListenFailure listen_failure_kind(const std::error_code& code) {
  if (code.category() == std::system_category()) {
    switch (code.value()) {
      case WSAEADDRINUSE:
      case ERROR_ADDRESS_ALREADY_ASSOCIATED:
        return ListenFailure::port_in_use;
      case WSAEACCES:
      case ERROR_ACCESS_DENIED:
        return ListenFailure::port_reserved;
      default:
        return ListenFailure::other;
    }
  }
  if (code == std::errc::address_in_use) return ListenFailure::port_in_use;
  if (code == std::errc::permission_denied) return ListenFailure::port_reserved;
  return ListenFailure::other;
}

}  // namespace norta
