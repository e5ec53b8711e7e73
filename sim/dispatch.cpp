#include "sim/dispatch.h"

#include <algorithm>
#include <exception>
#include <string_view>

namespace norta::sim {
namespace {

// The dispatch list: every request not taken by a fault is offered to these handlers in order;
// the first answer wins. A new route module adds its line here.
constexpr RouteHandler kRouteHandlers[] = {
    handle_hikoon_route, handle_artist_route,       handle_draft_route,
    handle_upload_route, handle_object_store_route,
};

// Every request is shown to these once its header has arrived.
constexpr RequestObserver kRequestObservers[] = {
    observe_part_upload,
};

bool fault_matches(const Fault& fault, const SimRequest& request) {
  return fault.times != 0 && fault.path == request.path &&
         std::string_view(request.host).starts_with(fault.host_prefix) &&
         request.target.find(fault.target_contains) != std::string::npos;
}

std::optional<Fault> take_fault(const SimRequest& request, HikoonSim::State& state) {
  std::lock_guard lock(state.mutex);
  auto& faults = state.faults;
  auto it = std::find_if(faults.begin(), faults.end(),
                         [&](const Fault& fault) { return fault_matches(fault, request); });
  if (it == faults.end()) return std::nullopt;
  Fault fault = *it;
  if (it->times > 0 && --it->times == 0) faults.erase(it);
  return fault;
}

// Waits at the hold `name` until the test releases it; false when the simulator stops first.
bool wait_for_release(const std::string& name, HikoonSim::State& state) {
  std::unique_lock lock(state.mutex);
  HikoonSim::State::Hold& hold = state.holds[name];
  ++hold.reached;
  state.hold_signal.notify_all();
  state.hold_signal.wait(lock, [&] { return hold.released || state.holds_closed; });
  return !state.holds_closed;
}

// The first route module's answer, else a 404 JSON error; a route that throws gives a 500.
SimResponse route_answer(SimRequest& request, HikoonSim::State& state) {
  for (RouteHandler handler : kRouteHandlers) {
    try {
      if (std::optional<SimResponse> answer = handler(request, state)) return *answer;
    } catch (const std::exception&) {
      return http_error(500, "simulator route failed");
    }
  }
  return http_error(404, "no such route");
}

}  // namespace

ObservedRequest::ObservedRequest(const SimRequest& head, HikoonSim::State& state) {
  for (RequestObserver observer : kRequestObservers) {
    if (std::function<void()> end = observer(head, state)) ends_.push_back(std::move(end));
  }
}

void ObservedRequest::finish() {
  for (std::function<void()>& end : ends_) end();
  ends_.clear();
}

RecordedRequest record_of(const SimRequest& request) {
  RecordedRequest recorded;
  recorded.method = request.method;
  recorded.target = request.target;
  recorded.path = request.path;
  recorded.host = request.host;
  recorded.headers = request.headers;
  if (request.body.size() <= RECORDED_BODY_LIMIT) recorded.body = request.body;
  return recorded;
}

namespace {

// The answer before any trickle: the fault's when it decides one (with handle_first, after the
// routes have handled the request), else the routes'.
std::optional<SimResponse> answer_before_trickle(SimRequest& request, HikoonSim::State& state,
                                                 const std::optional<Fault>& fault,
                                                 const StoppableWait& wait) {
  if (fault) {
    std::optional<SimResponse> handled;
    if (fault->handle_first) handled = route_answer(request, state);
    if (fault->hold && !wait_for_release(*fault->hold, state)) return std::nullopt;
    if (fault->delay.count() > 0 && !wait(fault->delay)) return std::nullopt;
    if (fault->drop) return std::nullopt;
    if (fault->redirect_to) {
      SimResponse redirect = html_response(302, "");
      redirect.headers.emplace_back("Location", *fault->redirect_to);
      return redirect;
    }
    if (fault->body) {
      const int status = fault->status != 0 ? fault->status : 200;
      if (fault->not_json) return html_response(status, *fault->body);
      SimResponse exact;
      exact.status = status;
      exact.body = *fault->body;
      return exact;
    }
    if (fault->not_json) {
      return html_response(fault->status != 0 ? fault->status : 200,
                           "<html><body><h1>Service unavailable</h1></body></html>");
    }
    if (fault->status != 0) return http_error(fault->status, "simulated failure");
    if (handled) return handled;
  }
  return route_answer(request, state);
}

}  // namespace

// The answer to send, or std::nullopt to close the connection without one.
std::optional<SimResponse> answer_for(SimRequest& request, HikoonSim::State& state,
                                      const StoppableWait& wait) {
  const std::optional<Fault> fault = take_fault(request, state);
  std::optional<SimResponse> answer = answer_before_trickle(request, state, fault, wait);
  if (answer && fault) answer->trickle = fault->trickle;
  return answer;
}

}  // namespace norta::sim
