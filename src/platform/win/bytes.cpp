#include <cstring>

#include "platform/bytes.h"

namespace norta {

std::size_t find_bytes(std::string_view haystack, std::string_view needle, std::size_t from) {
  if (from > haystack.size()) return std::string_view::npos;
  if (needle.empty()) return from;
  // memchr for the first byte (vectorised in the C runtime), then a compare at each candidate.
  const char* at = haystack.data() + from;
  const char* const end = haystack.data() + haystack.size();
  while (static_cast<std::size_t>(end - at) >= needle.size()) {
    const void* hit = std::memchr(at, needle.front(), end - at - needle.size() + 1);
    if (hit == nullptr) break;
    at = static_cast<const char*>(hit);
    if (std::memcmp(at + 1, needle.data() + 1, needle.size() - 1) == 0) {
      return static_cast<std::size_t>(at - haystack.data());
    }
    ++at;
  }
  return std::string_view::npos;
}

}  // namespace norta
