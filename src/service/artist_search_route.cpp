/*
 * Answers an artist search by name: the session opened from the route context is asked for singer
 * candidates, which go into a JSON array beside the trimmed name. Anything thrown on the way
 * becomes a failure answer.
 */
#include <string>
#include <string_view>

#include "common/errors.h"
#include "common/text.h"
#include "hikoon/artists.h"
#include "hikoon/session.h"
#include "service/routes.h"
#include "service/target.h"

namespace norta {

Response artist_search_route(const Request& request, RouteContext& context) {
  // A missing parameter and a blank one both end as an empty name, refused before a session is
  // opened.
  const std::string name(trim(query_parameter(request.target, "name").value_or("")));
  if (name.empty()) return {400, refusal_body("缺少艺人名称")};
  try {
    HikoonSession session = context.open_session();
    Json candidates = Json::array();
    for (SingerValue& candidate : hikoon_singer_candidates(session, name)) {
      candidates.push_back(std::move(candidate));
    }
    Json body = Json::object();
    body["ok"] = true;
    body["requestedName"] = name;
    body["candidates"] = std::move(candidates);
    return {200, std::move(body)};
  } catch (...) {
    const FailureInfo failure = describe_current_failure("GET /artist-search", 503);
    return {failure.http_status, failure_answer(failure, FailureShape::kPrefixedWithoutError)};
  }
}

}  // namespace norta
