// The request handler of the loopback service: the Host and Origin rules, the route table and
// the default answers. It turns a parsed request into a Response; the HTTP layer writes that
// with `respond` and has already answered methods other than GET, POST and OPTIONS (501).
//
//   Connector connector(settings, server_port);
//   Response response = connector.handle(request);
//
// A Connector holds the routes' context (settings, session opener, job table); its members may
// be called from any number of threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "common/settings.h"
#include "service/request.h"
#include "service/response.h"
#include "service/route_context.h"

namespace norta {

inline constexpr std::string_view SERVICE_MODE = "new-issue-draft-only-v9-login-sync";

class Connector {
 public:
  // `port` is the port the server actually listens on (the Host rule compares against it).
  Connector(std::shared_ptr<RouteContext> context, std::uint16_t port);
  Connector(Settings settings, std::uint16_t port);

  // The Host rule, then dispatch by method.
  Response handle(const Request& request) const;

  Response do_OPTIONS(const Request& request) const;
  Response do_GET(const Request& request) const;
  Response do_POST(const Request& request) const;

  // The service keeps no log: request lines, headers, bodies and cookies are written nowhere.
  static void log_message(std::string_view) {}

  const Settings& settings() const { return context_->settings; }
  RouteContext& context() const { return *context_; }

 private:
  std::shared_ptr<RouteContext> context_;
  std::uint16_t port_;
};

// True when `host` (a Host header value) names this machine's loopback interface with `port`:
// "127.0.0.1", "localhost" or "[::1]", case-insensitive, followed by ":{port}" (the port may be
// left out only when it is 80).
bool is_loopback_host(std::string_view host, std::uint16_t port);

}  // namespace norta
