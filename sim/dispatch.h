// The simulator's request dispatch: what happens to a request once the server has read it whole.
// It is recorded (when the listener records), matched against the test's faults, and then offered
// to each route module in the order of the dispatch list (sim/routes.h says how a module answers).
// Route modules that must see a request before its body has been read observe it through an
// ObservedRequest.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "sim/hikoon_sim.h"
#include "sim/routes.h"
#include "sim/sim_state.h"

namespace norta::sim {

// Shows a request to the route modules' observers once its header has arrived, and runs their end
// actions once: at finish(), when the answer is ready, or when the request ends without one.
class ObservedRequest {
 public:
  ObservedRequest(const SimRequest& head, HikoonSim::State& state);
  ~ObservedRequest() { finish(); }
  ObservedRequest(const ObservedRequest&) = delete;
  ObservedRequest& operator=(const ObservedRequest&) = delete;

  void finish();

 private:
  std::vector<std::function<void()>> ends_;
};

// What the simulator keeps of a request (the body only up to RECORDED_BODY_LIMIT).
RecordedRequest record_of(const SimRequest& request);

// Waits out a delay; false when the simulator began stopping during the wait.
using StoppableWait = std::function<bool(std::chrono::milliseconds)>;

// The answer to send, or std::nullopt to close the connection without one: the first matching
// fault's, else the first route module's that answers, else a 404 JSON error. A route that throws
// gives a 500 JSON error.
std::optional<SimResponse> answer_for(SimRequest& request, HikoonSim::State& state,
                                      const StoppableWait& wait);

}  // namespace norta::sim
