// The test-only control interface (sim/sim_wire.h): faults, recorded requests, storage
// credentials and what the object store holds, for test programs in another process.
#include <algorithm>
#include <chrono>
#include <exception>
#include <string>

#include "sim/routes.h"
#include "sim/sim_wire.h"

namespace norta::sim {
namespace {

// The longest a control request waits for a hold.
constexpr std::chrono::milliseconds MAX_HOLD_WAIT{60000};

SimResponse no_content() {
  SimResponse response;
  response.status = 204;
  return response;
}

// The bucket and key named by the query, or std::nullopt when one is missing.
std::optional<std::pair<std::string, std::string>> object_named(const SimRequest& request) {
  std::optional<std::string> bucket = request.query("bucket");
  std::optional<std::string> key = request.query("key");
  if (!bucket || !key) return std::nullopt;
  return std::pair{std::move(*bucket), std::move(*key)};
}

// Matches the path after the prefix together with the method, and gives std::nullopt when no pair
// fits, so a known name with the wrong method ends as the caller's 404, not a 405. The caller must
// have checked the prefix first, since substr throws on a path shorter than it. Parsing errors are
// left to the caller as exceptions.
std::optional<SimResponse> control(const SimRequest& request, HikoonSim& sim) {
  const std::string_view what = std::string_view(request.path).substr(CONTROL_PREFIX.size());
  const std::string_view method = request.method;
  if (what == "faults" && method == "POST") {
    // The body is parsed and converted before add_fault runs, so a malformed one throws without
    // adding a fault.
    sim.add_fault(fault_from_json(parse_json(request.body)));
    return no_content();
  }
  if (what == "faults" && method == "DELETE") {
    sim.clear_faults();
    return no_content();
  }
  if (what == "requests" && method == "GET") {
    // Without path_prefix the prefix is empty, which every path starts with, so all recorded
    // requests are listed. No match gives an empty array, not an error.
    const std::string prefix = request.query("path_prefix").value_or("");
    Json found = Json::array();
    for (const RecordedRequest& recorded : sim.requests()) {
      if (recorded.path.starts_with(prefix)) found.push_back(request_json(recorded));
    }
    return json_response(found);
  }
  if (what == "requests" && method == "DELETE") {
    sim.clear_requests();
    return no_content();
  }
  if (what == "storage-credentials" && method == "POST") {
    sim.add_storage_credential(credential_from_json(parse_json(request.body)));
    return no_content();
  }
  if (what == "objects" && method == "GET") {
    const auto object = object_named(request);
    if (!object) return http_error(400, "missing query parameter: bucket or key");
    const std::optional<SimStoredObject> stored = sim.stored_object(object->first, object->second);
    if (!stored) return http_error(404, "no such object");
    return json_response(stored_object_json(*stored));
  }
  if (what == "uploads" && method == "GET") {
    const auto object = object_named(request);
    if (!object) return http_error(400, "missing query parameter: bucket or key");
    // Unlike "objects", this has no 404 branch: whatever object_uploads returns is written out as
    // the answer.
    return json_response(object_uploads_json(sim.object_uploads(object->first, object->second)));
  }
  if (what == "holds/release" && method == "POST") {
    const std::optional<std::string> name = request.query("name");
    if (!name) return http_error(400, "missing query parameter: name");
    sim.release_hold(*name);
    return no_content();
  }
  if (what == "holds/wait" && method == "GET") {
    const std::optional<std::string> name = request.query("name");
    if (!name) return http_error(400, "missing query parameter: name");
    // An absent count means 1. Text that does not start with a number makes stoull throw, which
    // handle_control_route turns into a 400.
    const std::size_t count = std::stoull(request.query("count").value_or("1"));
    // Bounded, so that a connection of the control interface is never held for long.
    const auto timeout = std::min(
        std::chrono::milliseconds(std::stoll(request.query("timeout_ms").value_or("10000"))),
        MAX_HOLD_WAIT);
    // The answer carries the count read after the wait, not whether the wait succeeded, so a
    // client compares "reached" with the count it asked for.
    sim.wait_until_held(*name, count, timeout);
    Json answer = Json::object();
    answer["reached"] = sim.held_count(*name);
    return json_response(answer);
  }
  return std::nullopt;
}

}  // namespace

// std::nullopt means the path lies outside the control prefix and is not handled here. Under the
// prefix there is always an answer, because exceptions derived from std::exception become a 400
// and an unmatched route a 404.
std::optional<SimResponse> handle_control_route(SimRequest& request, HikoonSim& sim) {
  if (!request.path.starts_with(CONTROL_PREFIX)) return std::nullopt;
  try {
    if (std::optional<SimResponse> answer = control(request, sim)) return answer;
  } catch (const std::exception&) {
    return http_error(400, "control body does not have the expected form");
  }
  return http_error(404, "no such control route");
}

}  // namespace norta::sim
