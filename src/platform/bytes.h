// Searching raw bytes: the multipart reader's delimiter search over bodies of up to 1 GiB.
//
//   std::size_t at = find_bytes(body, "--boundary", from);  // std::string_view::npos if absent
#pragma once

#include <cstddef>
#include <string_view>

namespace norta {

// Position of the first occurrence of `needle` in `haystack` at or after `from`, or npos. An
// empty needle is found at `from` when `from` is within `haystack`.
std::size_t find_bytes(std::string_view haystack, std::string_view needle, std::size_t from = 0);

}  // namespace norta
