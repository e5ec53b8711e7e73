#include <string>
#include <string_view>

#include "common/errors.h"
#include "common/text.h"
#include "hikoon/artists.h"
#include "hikoon/session.h"
#include "service/routes.h"
#include "service/target.h"

namespace norta {
namespace {

Json message_body(std::string message) {
  Json body = Json::object();
  body["ok"] = false;
  body["message"] = std::move(message);
  return body;
}

}  // namespace

Response artist_search_route(const Request& request, const Settings& settings) {
  const std::string name(trim(query_parameter(request.target, "name").value_or("")));
  if (name.empty()) return {400, message_body("缺少艺人名称")};
  try {
    HikoonSession session = api_session(settings);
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
    return {failure.http_status, message_body(failure_message(failure))};
  }
}

}  // namespace norta
