// Byte units for sizes written in code and in messages.
#pragma once

#include <cstdint>

namespace norta {

inline constexpr std::uint64_t MIB = std::uint64_t{1} << 20;

}  // namespace norta
