// What a route answers: a status, a JSON object body and any headers of its own (such as
// "Retry-After"). The Connector writes it with `respond`, which adds the cross-origin and
// private-network headers.
#pragma once

#include <utility>
#include <vector>

#include "common/json.h"
#include "service/request.h"

namespace norta {

struct Response {
  Response() = default;
  Response(int answer_status, Json answer_body, std::vector<Header> answer_headers = {})
      : status(answer_status), body(std::move(answer_body)), headers(std::move(answer_headers)) {}

  int status = 200;
  Json body = Json::object();
  std::vector<Header> headers;
};

}  // namespace norta
