// Hikoon's JSON answer envelope {"code", "status", "message", "data"} and the tests its callers
// apply. "Numerically 0" is 0, 0.0 or false; an absent or null member is never 0. A value that is
// not an object has no members, so it is never accepted.
//
//   Json answer = hikoon_json(response, "创建专辑");
//   if (!envelope_accepted(answer)) throw std::runtime_error(envelope_message_or(answer, "…"));
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace norta {

// "code" or "status" is numerically 0 (create, update and detail reads).
bool envelope_accepted(const Json& answer);

// "code" is numerically 0 (upload credentials, file registration).
bool envelope_strictly_accepted(const Json& answer);

// The login probe's refusal: neither "code" nor "status" is absent, null or numerically 0.
bool envelope_refuses_login(const Json& answer);

// The answer's "message" as a message text (render_value) when it is truthy, else `fallback`; every
// occurrence of one of `secrets` (the session's, HikoonSession::secrets) replaced, since the text
// is Hikoon's own and may quote what it was sent.
std::string envelope_message_or(const Json& answer, std::string_view fallback,
                                const std::vector<std::string_view>& secrets);

// The answer's "data" when truthy, else nullptr.
const Json* envelope_data(const Json& answer);

}  // namespace norta
