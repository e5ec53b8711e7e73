// The service's routes: functions from a parsed request to an answer, testable without a socket.
// Each catches every failure of its own work and turns it into its failure answer.
#pragma once

#include <string_view>

#include "service/request.h"
#include "service/response.h"
#include "service/route_context.h"

namespace norta {

// GET "/health": the login probe.
Response health_route(const Request& request, RouteContext& context);

// GET "/artist-search": Hikoon's candidates for one performer name.
Response artist_search_route(const Request& request, RouteContext& context);

// POST "/drafts": saves a release as a Hikoon draft, synchronously, or with "requestId" as a job
// that answers 202 at once. Throws (so the connection ends unanswered) only when the request's
// temporary folder cannot be made or the job cannot be started (no thread, no memory for its
// entry); the job's entry is then left as it was.
Response drafts_route(const Request& request, RouteContext& context);

// The service's refusal of `request` before any route ran (another user's connection, a foreign
// Origin or Host): {"ok": false, "message": message}, ending with "draftSaved": false when the
// request is a POST "/drafts", since no draft was made for it.
Response refuse_request(const Request& request, int status, std::string_view message);

// GET "/draft-status": the job table's entry for "requestId".
Response draft_status_route(const Request& request, RouteContext& context);

// POST "/auth/cookie": the login-sync extension replaces the stored cookie.
Response auth_cookie_route(const Request& request, RouteContext& context);

}  // namespace norta
