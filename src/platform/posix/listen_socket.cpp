// The listening socket's options and failures on POSIX (socket_options.h, listen_failure.h).
#include <cerrno>

#include "platform/listen_failure.h"
#include "platform/socket_options.h"

namespace norta {

bool listener_reuses_address() { return true; }

ListenFailure listen_failure_kind(const std::error_code& code) {
  if (code == std::errc::address_in_use) return ListenFailure::port_in_use;
  if (code == std::errc::permission_denied || code == std::errc::operation_not_permitted) {
    return ListenFailure::not_permitted;
  }
  return ListenFailure::other;
}

}  // namespace norta
