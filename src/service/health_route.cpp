// GET "/health": the login probe. Opens a Hikoon session and lists one draft; any failure is a
// 503 whose message and error object carry the failure's own status.
#include <chrono>
#include <stdexcept>
#include <string>

#include "common/errors.h"
#include "hikoon/envelope.h"
#include "hikoon/session.h"
#include "service/connector.h"
#include "service/routes.h"

namespace norta {
namespace {

constexpr const char* PROBE_INTERFACE = "GET /health → Hikoon /legal/new-issue/list";

void probe_login(RouteContext& context) {
  HikoonSession session = context.open_session();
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
  if (envelope_refuses_login(answer)) {
    throw ConnectorError(PROBE_INTERFACE,
                         envelope_message_or(answer, "Hikoon 拒绝 Cookie", session.secrets()), 401);
  }
}

}  // namespace

Response health_route(const Request&, RouteContext& context) {
  try {
    probe_login(context);
  } catch (...) {
    return {503, failure_answer(describe_current_failure("GET /health", 503),
                                FailureShape::kLoginProbe)};
  }
  Json body = Json::object();
  body["ok"] = true;
  body["hikoonConnected"] = true;
  body["mode"] = SERVICE_MODE;
  return {200, std::move(body)};
}

}  // namespace norta
