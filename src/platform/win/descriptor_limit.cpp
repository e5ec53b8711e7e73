#include "platform/descriptor_limit.h"

namespace norta {

std::uint64_t raise_descriptor_limit() { return 0; }

}  // namespace norta
