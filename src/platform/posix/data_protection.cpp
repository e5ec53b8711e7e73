#include "platform/data_protection.h"

namespace norta {

// Linux: identity (see the header for the Windows implementation).
std::string protect_for_user(std::string_view plain) { return std::string(plain); }

std::string unprotect_for_user(std::string_view stored) { return std::string(stored); }

}  // namespace norta
