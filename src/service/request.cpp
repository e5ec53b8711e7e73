#include "service/request.h"

#include <algorithm>
#include <cctype>

namespace norta {

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& field : headers) {
    if (field.name.size() == name.size() &&
        std::equal(field.name.begin(), field.name.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return std::string_view(field.value);
    }
  }
  return std::nullopt;
}

}  // namespace norta
