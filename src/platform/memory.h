// The machine's memory, for the service's default body budget.
//
//   BodyBudget budget(default_body_budget(physical_memory_bytes()));
#pragma once

#include <cstdint>

namespace norta {

// The machine's physical memory in bytes, or 0 when the system does not say.
std::uint64_t physical_memory_bytes();

}  // namespace norta
