#include "service/routes.h"

namespace norta {

// Stand-in until the artist lookup lands.
Response artist_search_route(const Request&, const Settings&) {
  Json body = Json::object();
  body["ok"] = false;
  body["message"] = "Not implemented";
  return {501, body};
}

}  // namespace norta
