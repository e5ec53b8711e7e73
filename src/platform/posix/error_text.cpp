#include "platform/error_text.h"

namespace norta {

std::string system_error_text(const std::error_code& code) { return code.message(); }

}  // namespace norta
