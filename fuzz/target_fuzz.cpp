// libFuzzer target: the request target as the routes read it (route path, query split, form
// decoding). The input is a request target.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/text.h"
#include "service/target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view target(reinterpret_cast<const char*>(data), size);

  const std::string path = norta::route_path(target);
  // The path is a piece of the target that stops before any query or fragment.
  if (path.size() > target.size() || path.find_first_of("?#") != std::string::npos ||
      target.find(path) == std::string_view::npos) {
    __builtin_trap();
  }

  const std::string_view query = norta::query_string(target);
  const auto pairs = norta::parse_query(query);
  for (const auto& [name, value] : pairs) {
    if (value.empty() || !norta::is_valid_utf8(name) || !norta::is_valid_utf8(value)) {
      __builtin_trap();
    }
  }
  if (!pairs.empty() &&
      norta::query_parameter(target, pairs.front().first) != pairs.front().second) {
    __builtin_trap();
  }

  const std::string decoded = norta::form_decode(target);
  if (!norta::is_valid_utf8(decoded)) __builtin_trap();
  // Text without escapes or "+" that is already UTF-8 decodes to itself.
  if (target.find_first_of("%+") == std::string_view::npos && norta::is_valid_utf8(target) &&
      decoded != target) {
    __builtin_trap();
  }
  return 0;
}
