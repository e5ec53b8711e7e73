// GET "/health": the login probe. Opens a Hikoon session and lists one draft; any failure is a
// 503 whose message and error object carry the failure's own status.
#include <chrono>
#include <stdexcept>
#include <string>

#include "common/errors.h"
#include "common/render_value.h"
#include "hikoon/session.h"
#include "service/connector.h"
#include "service/routes.h"

namespace norta {
namespace {

constexpr const char* PROBE_INTERFACE = "GET /health → Hikoon /legal/new-issue/list";

// Set: neither absent, null nor numerically 0.
bool is_set(const Json* value) {
  return value != nullptr && !value->is_null() && !is_numeric_zero(value);
}

void probe_login(const Settings& settings) {
  HikoonSession session = api_session(settings);
  const HttpResponse response = session.get("/legal/new-issue/list",
                                            {{"scene", "manage"},
                                             {"load", "album"},
                                             {"tab", "apply"},
                                             {"state", "1"},
                                             {"page", "1"},
                                             {"limit", "1"}},
                                            std::chrono::seconds(15));
  if (response.status >= 400 && response.status <= 599) {
    throw ConnectorError(PROBE_INTERFACE, "Hikoon 登录状态失效", response.status);
  }
  const Json answer = hikoon_json(response, PROBE_INTERFACE);
  if (!answer.is_object()) {
    throw std::runtime_error(std::string("Hikoon answered a JSON ") + answer.type_name() +
                             ", not an object");
  }
  if (is_set(find_member(answer, "code")) && is_set(find_member(answer, "status"))) {
    const Json* message = find_member(answer, "message");
    std::string text = "Hikoon 拒绝 Cookie";
    if (is_truthy(message)) {
      text = message->is_string() ? message->get<std::string>() : render_value(*message);
    }
    throw ConnectorError(PROBE_INTERFACE, text, 401);
  }
}

}  // namespace

Response health_route(const Request&, const Settings& settings) {
  try {
    probe_login(settings);
  } catch (...) {
    const FailureInfo failure = describe_current_failure("GET /health", 503);
    const Json failure_json = failure_body(failure);
    Json body = Json::object();
    body["ok"] = false;
    body["hikoonConnected"] = false;
    body["message"] = failure_json["message"];
    body["error"] = failure_json["error"];
    return {503, std::move(body)};
  }
  Json body = Json::object();
  body["ok"] = true;
  body["hikoonConnected"] = true;
  body["mode"] = SERVICE_MODE;
  return {200, std::move(body)};
}

}  // namespace norta
