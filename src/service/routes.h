// The service's routes: functions from a parsed request to an answer, testable without a socket.
// Each catches every failure of its own work and turns it into its failure answer.
#pragma once

#include "service/request.h"
#include "service/response.h"
#include "service/route_context.h"

namespace norta {

// GET "/health": the login probe.
Response health_route(const Request& request, RouteContext& context);

// GET "/artist-search": Hikoon's candidates for one performer name.
Response artist_search_route(const Request& request, RouteContext& context);

// POST "/auth/cookie": the login-sync extension replaces the stored cookie.
Response auth_cookie_route(const Request& request, RouteContext& context);

}  // namespace norta
