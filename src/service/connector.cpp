#include "service/connector.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "common/ascii.h"
#include "common/errors.h"
#include "service/routes.h"
#include "service/target.h"

namespace norta {
namespace {

using RouteHandler = Response (*)(const Request&, RouteContext&);

struct Route {
  std::string_view method;
  std::string_view path;
  RouteHandler handler;
};

// Paths are compared exactly and case-sensitively. GET paths missing here get the mode answer,
// POST paths the 404.
constexpr Route ROUTES[] = {
    {"GET", "/health", health_route},
    {"GET", "/draft-status", draft_status_route},
    {"GET", "/artist-search", artist_search_route},
    {"POST", "/auth/cookie", auth_cookie_route},
    {"POST", "/drafts", drafts_route},
};

RouteHandler find_route(std::string_view method, std::string_view path) {
  for (const auto& route : ROUTES) {
    if (route.method == method && route.path == path) return route.handler;
  }
  return nullptr;
}

// The Origin rule of GET and POST: a request with an Origin header must come from the web
// application.
bool origin_allowed(const Request& request, const Settings& settings) {
  const auto origin = request.header("Origin");
  return !origin || std::find(settings.web_origins.begin(), settings.web_origins.end(), *origin) !=
                        settings.web_origins.end();
}

constexpr std::string_view ORIGIN_REFUSED = "不接受来自此网页来源的请求";
constexpr std::string_view HOST_REFUSED = "只接受发往本机连接器地址的请求";

}  // namespace

bool is_loopback_host(std::string_view host, std::uint16_t port) {
  std::string_view name = host;
  std::optional<std::string_view> port_text;
  const std::size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos) {
    name = host.substr(0, colon);
    port_text = host.substr(colon + 1);
  }
  if (!equals_ignoring_ascii_case(name, "127.0.0.1") &&
      !equals_ignoring_ascii_case(name, "localhost") && name != "[::1]") {
    return false;
  }
  if (!port_text) return port == 80;
  return *port_text == std::to_string(port);
}

Connector::Connector(std::shared_ptr<RouteContext> context, std::uint16_t port)
    : context_(std::move(context)), port_(port) {}

Connector::Connector(Settings settings, std::uint16_t port)
    : Connector(std::make_shared<RouteContext>(std::move(settings)), port) {}

Response Connector::handle(const Request& request) const {
  // Only names of this machine's loopback interface reach the handlers, so a page whose own
  // name has been re-pointed at 127.0.0.1 cannot talk to the service as a same-origin page.
  for (const auto& field : request.headers) {
    if (equals_ignoring_ascii_case(field.name, "Host") && !is_loopback_host(field.value, port_)) {
      return refuse_request(request, 403, HOST_REFUSED);
    }
  }
  if (request.method == "OPTIONS") return do_OPTIONS(request);
  if (request.method == "GET") return do_GET(request);
  if (request.method == "POST") return do_POST(request);
  return refuse_request(request, 501, "Not implemented");
}

Response Connector::do_OPTIONS(const Request&) const { return {204, Json::object()}; }

Response Connector::do_GET(const Request& request) const {
  if (!origin_allowed(request, context_->settings)) {
    return refuse_request(request, 403, ORIGIN_REFUSED);
  }
  if (const auto route = find_route("GET", route_path(request.target))) {
    return route(request, *context_);
  }
  Json body = Json::object();
  body["ok"] = true;
  body["mode"] = SERVICE_MODE;
  return {200, std::move(body)};
}

Response Connector::do_POST(const Request& request) const {
  const std::string path = route_path(request.target);
  // The login-sync route applies its own origin rule.
  if (path != "/auth/cookie" && !origin_allowed(request, context_->settings)) {
    return refuse_request(request, 403, ORIGIN_REFUSED);
  }
  if (const auto route = find_route("POST", path)) return route(request, *context_);
  return refuse_request(request, 404, "Not found");
}

}  // namespace norta
