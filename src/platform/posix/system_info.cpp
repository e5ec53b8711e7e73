#include "platform/system_info.h"

#include <cerrno>

namespace norta {

bool running_under_wine() { return false; }

bool listener_reuses_address() { return true; }

ListenFailure listen_failure_kind(const std::error_code& code) {
  if (code == std::errc::address_in_use) return ListenFailure::port_in_use;
  if (code == std::errc::permission_denied || code == std::errc::operation_not_permitted) {
    return ListenFailure::not_permitted;
  }
  return ListenFailure::other;
}

std::string system_error_text(const std::error_code& code) { return code.message(); }

}  // namespace norta
