#include "service/request.h"

#include "common/ascii.h"

namespace norta {

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& field : headers) {
    if (equals_ignoring_ascii_case(field.name, name)) {
      return std::string_view(field.value);
    }
  }
  return std::nullopt;
}

}  // namespace norta
