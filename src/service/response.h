// What a route answers: a status and a JSON object body. The Connector writes it with `respond`,
// which adds the cross-origin and private-network headers.
#pragma once

#include "common/json.h"

namespace norta {

struct Response {
  int status = 200;
  Json body = Json::object();
};

}  // namespace norta
