#include "platform/system_info.h"

#include <unistd.h>
#include <cerrno>

namespace norta {

std::uint64_t physical_memory_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

bool running_under_wine() { return false; }

std::string_view other_account_name() { return "另一位用户"; }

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
