// Route modules of the simulator and what they share.
//
// The server reads a request's header and its whole body (once, into SimRequest::body), records
// it, applies faults, and then offers it to each module's handler in the order of the dispatch
// list in dispatch.cpp. The first handler that returns a response answers; std::nullopt means
// "not mine"; when no handler answers, the server sends a 404 JSON error.
//
// A handler:
//   std::optional<SimResponse> handle_xxx_route(SimRequest& request, HikoonSim::State& state);
// - runs on the connection's thread, possibly at the same time as other handlers;
// - locks state.mutex around every access to state members (see sim_state.h);
// - may take the body by moving it out of request.body (large uploads: there is no other copy;
//   the recorded copy exists only for bodies up to RECORDED_BODY_LIMIT);
// - tells its requests apart by request.host (storage requests arrive on virtual-hosted names
//   such as "legal-1305250541.cos.ap-shanghai.localhost:PORT") and request.path;
// - may throw: the server answers 500 with a JSON error.
//
// Adding a module: create sim/<module>_routes.cpp defining the handler declared below and add
// one line to the dispatch list (kRouteHandlers) in dispatch.cpp. A module that must see a
// request before its body has been read (to measure concurrency) adds a RequestObserver.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "sim/hikoon_sim.h"
#include "sim/sim_state.h"
#include "sim/sim_wire.h"  // query_value

namespace norta::sim {

struct SimRequest {
  std::string method;                                        // such as "GET"
  std::string target;                                        // as received
  std::string path;                                          // target without the query
  std::string host;                                          // Host header ("" when absent)
  std::vector<std::pair<std::string, std::string>> headers;  // in order received
  std::string body;                                          // the whole body

  // The first header of that name (compared without regard to case).
  std::optional<std::string> header(std::string_view name) const;
  // The first value of a query parameter, form-decoded.
  std::optional<std::string> query(std::string_view name) const;
};

struct SimResponse {
  int status = 200;
  std::string content_type = "application/json; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type/Length
  std::string body;
  std::chrono::milliseconds trickle{0};  // when set, the body goes a byte at a time, this apart
};

using RouteHandler = std::optional<SimResponse> (*)(SimRequest& request, HikoonSim::State& state);

// Called by the server for every request once its header has arrived, before its body is read
// (`head.body` is empty). Returns what to run once the request's answer is ready, before it is
// written (or when the request ends without one), or an empty function. The observers are
// listed in kRequestObservers in dispatch.cpp.
using RequestObserver = std::function<void()> (*)(const SimRequest& head, HikoonSim::State& state);

// -- Helpers for handlers

// A JSON answer with this HTTP status.
SimResponse json_response(const Json& body, int status = 200);
// An HTML answer with this HTTP status.
SimResponse html_response(int status, std::string body);
// Hikoon's envelope {"code": code, "status": code, "message": message, "data": data}, HTTP 200.
SimResponse envelope_response(int code, std::string_view message, Json data = nullptr);
// Accepted envelope: code 0, status 0, message "ok".
SimResponse ok_response(Json data);
// Hikoon's refusal of a missing or expired login: code 401, message "登录已失效", HTTP 200.
SimResponse login_refusal();
// An HTTP error with a JSON body {"code": status, "status": status, "message": message,
// "data": null}. Messages name headers or parameters, never their values.
SimResponse http_error(int status, std::string_view message);

// Checks the standard header set that every Hikoon call after the login page carries: Accept,
// Content-Type, Referer (base_url + "/vue/index.html#/albums/create") and User-Agent, then the
// cookie and the X-CSRF-TOKEN. Returns the answer for a failing request (HTTP 400 for a wrong
// header, login_refusal() for a wrong or missing cookie or token), std::nullopt when all hold.
std::optional<SimResponse> check_standard_headers(const SimRequest& request,
                                                  HikoonSim::State& state);

// A positive decimal number, or std::nullopt.
std::optional<long> positive_number(const std::string& text);

// Form-decodes ("+" as space, %XX) a query component.
std::string form_decode(std::string_view text);

// Unix seconds now.
std::int64_t unix_now();
// `bytes` random bytes as lower-case hex (ids, keys and tokens the simulator hands out).
std::string random_hex(std::size_t bytes);

// -- Route modules (one per file)

// hikoon_routes.cpp: GET /legal/index (login page), GET /legal/new-issue/list.
std::optional<SimResponse> handle_hikoon_route(SimRequest& request, HikoonSim::State& state);

// artist_routes.cpp: GET /legal/new-issue/singer-query.
std::optional<SimResponse> handle_artist_route(SimRequest& request, HikoonSim::State& state);

// upload_routes.cpp: GET /file/getCosToken, POST /legal/upload/saveFile.
std::optional<SimResponse> handle_upload_route(SimRequest& request, HikoonSim::State& state);

// draft_routes.cpp: GET /legal/new-issue/detail, POST /legal/new-issue/create and
// /legal/new-issue/update.
std::optional<SimResponse> handle_draft_route(SimRequest& request, HikoonSim::State& state);

// object_store_routes.cpp: object storage requests on virtual-hosted names
// "{bucket}.cos.{region}.{domain}", told apart by request.host.
std::optional<SimResponse> handle_object_store_route(SimRequest& request, HikoonSim::State& state);
// control_routes.cpp: the test-only control interface under CONTROL_PREFIX (sim/sim_wire.h),
// offered by the server only with SimOptions::test_control, before recording and faults. Acts
// through the simulator's public members.
std::optional<SimResponse> handle_control_route(SimRequest& request, HikoonSim& sim);

// object_store_routes.cpp: counts the part uploads in flight per upload id
// (state.parts_in_flight).
std::function<void()> observe_part_upload(const SimRequest& head, HikoonSim::State& state);

}  // namespace norta::sim
