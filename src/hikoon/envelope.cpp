#include "hikoon/envelope.h"

#include "common/render_value.h"
#include "common/secrets.h"

namespace norta {
namespace {

// Neither absent, null nor numerically 0.
bool is_set(const Json* value) {
  return value != nullptr && !value->is_null() && !is_numeric_zero(value);
}

}  // namespace

bool envelope_accepted(const Json& answer) {
  return is_numeric_zero(find_member(answer, "code")) ||
         is_numeric_zero(find_member(answer, "status"));
}

bool envelope_strictly_accepted(const Json& answer) {
  return is_numeric_zero(find_member(answer, "code"));
}

bool envelope_refuses_login(const Json& answer) {
  return is_set(find_member(answer, "code")) && is_set(find_member(answer, "status"));
}

std::string envelope_message_or(const Json& answer, std::string_view fallback,
                                const std::vector<std::string_view>& secrets) {
  const Json* message = find_member(answer, "message");
  return is_truthy(message) ? without_secrets(render_value(*message), secrets)
                            : std::string(fallback);
}

const Json* envelope_data(const Json& answer) { return first_truthy(answer, {"data"}); }

}  // namespace norta
