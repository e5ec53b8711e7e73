/*
 * Exercises the simulator's control routes under /__sim/, through which a client adds faults,
 * lists recorded requests, and holds and releases requests over HTTP. The first tests run
 * HikoonSim directly and can look into its state, while the hold test works through SimControl.
 * Faults travel to these routes as JSON, so the round-trip test guards what the control interface
 * can express.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "sim/hikoon_sim.h"
#include "sim/sim_state.h"
#include "sim/sim_wire.h"
#include "sim_client.h"
#include "support/sim_control.h"

namespace norta::sim {
namespace {

using namespace std::chrono_literals;
using test::fetch;

const std::string kFaultOnLoginPage = R"({"path": "/legal/index", "status": 503})";

// The simulator serves requests while the test runs, so the list is read under the state's mutex.
// The size is taken before the guard unlocks.
std::size_t fault_count(HikoonSim& sim) {
  std::lock_guard lock(sim.state().mutex);
  return sim.state().faults.size();
}

TEST(SimTestControl, ServedOnlyWhenAskedForAndNeitherRecordedNorFaulted) {
  HikoonSim plain;
  EXPECT_EQ(fetch(plain.port(), "POST", "/__sim/faults", {}, kFaultOnLoginPage).status, 404);
  EXPECT_EQ(fault_count(plain), 0u);
  EXPECT_NE(fetch(plain.port(), "GET", "/legal/index").status, 503);

  SimOptions options;
  options.test_control = true;
  HikoonSim controlled(options);
  Fault on_control;
  // Added by direct call and aimed at a control route; the 200 further down shows that faults
  // leave such routes alone.
  on_control.path = "/__sim/requests";
  on_control.status = 500;
  controlled.add_fault(on_control);
  EXPECT_EQ(fetch(controlled.port(), "POST", "/__sim/faults", {}, kFaultOnLoginPage).status, 204);
  EXPECT_EQ(fetch(controlled.port(), "GET", "/legal/index").status, 503);
  const test::Reply recorded = fetch(controlled.port(), "GET", "/__sim/requests?path_prefix=/");
  ASSERT_EQ(recorded.status, 200);
  const Json requests = parse_json(recorded.body);
  // The prefix "/" matches the control paths too, yet one entry comes back: neither the POST nor
  // this GET is recorded, while the request answered by the fault is.
  ASSERT_EQ(requests.size(), 1u) << recorded.body;
  EXPECT_EQ(request_from_json(requests[0]).path, "/legal/index");
}

TEST(SimTestControl, RefusesWhatItCannotRead) {
  SimOptions options;
  options.test_control = true;
  HikoonSim sim(options);
  struct Case {
    std::string name, method, target, body;
    int status;
  };
  // A misspelt member has to be refused, not skipped: "stauts" would otherwise store a fault
  // without its status, and the test relying on it would mislead.
  const Case cases[] = {
      {"misspelt member", "POST", "/__sim/faults", R"({"path": "/a", "stauts": 503})", 400},
      {"member of the wrong type", "POST", "/__sim/faults", R"({"status": "503"})", 400},
      {"not an object", "POST", "/__sim/faults", "[]", 400},
      {"not JSON", "POST", "/__sim/faults", "path=/a", 400},
      {"object without its key", "GET", "/__sim/objects?bucket=legal-1305250541", "", 400},
      {"unknown control", "POST", "/__sim/reset", "", 404},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fetch(sim.port(), c.method, c.target, {}, c.body).status, c.status) << c.name;
  }
  EXPECT_EQ(fault_count(sim), 0u);
}

// Every field crosses the wire: a field left out of the writer or the reader comes back as its
// default.
TEST(SimWire, FaultKeepsEveryFieldAcrossTheWire) {
  // A new Fault field needs a value here that differs from its default, and its own comparison
  // below.
  Fault fault;
  fault.path = "/a b";
  fault.host_prefix = "legal-";
  fault.target_contains = "partNumber=2&";
  fault.status = 418;
  fault.not_json = true;
  fault.body = "<Error/>";
  fault.delay = 1500ms;
  fault.drop = true;
  fault.redirect_to = "https://example.test/";
  fault.trickle = 40ms;
  fault.times = 3;
  fault.handle_first = true;
  fault.hold = "create";
  // Passing through text, not just a Json value, also covers the escaping of strings and the units
  // of the two durations.
  const Fault back = fault_from_json(parse_json(write_json(fault_json(fault))));
  EXPECT_EQ(back.path, fault.path);
  EXPECT_EQ(back.host_prefix, fault.host_prefix);
  EXPECT_EQ(back.target_contains, fault.target_contains);
  EXPECT_EQ(back.status, fault.status);
  EXPECT_EQ(back.not_json, fault.not_json);
  EXPECT_EQ(back.body, fault.body);
  EXPECT_EQ(back.delay, fault.delay);
  EXPECT_EQ(back.drop, fault.drop);
  EXPECT_EQ(back.redirect_to, fault.redirect_to);
  EXPECT_EQ(back.trickle, fault.trickle);
  EXPECT_EQ(back.times, fault.times);
  EXPECT_EQ(back.handle_first, fault.handle_first);
  EXPECT_EQ(back.hold, fault.hold);
}

// A test in another process holds a request and lets it go through the control interface.
TEST(SimTestControl, HoldsAndReleasesRequests) {
  std::optional<test::ControlledSim> sim = test::start_controlled_sim();
  ASSERT_TRUE(sim);
  test::SimControl& control = sim->control;
  Fault fault;
  fault.path = "/nothing-here";
  fault.hold = "index";
  fault.times = 1;
  control.add_fault(fault);
  EXPECT_FALSE(control.wait_until_held("index", 1, 1ms));  // nothing has come yet

  // Atomic because the client thread writes it while this one reads it. It stays 0 until fetch
  // returns, so 0 during the hold means no answer has arrived.
  std::atomic<int> status = 0;
  // fetch blocks until it is answered, so the held request needs its own thread, leaving this one
  // free to release it.
  std::thread client([&] { status = fetch(control.port(), "GET", "/nothing-here").status; });
  EXPECT_TRUE(control.wait_until_held("index"));
  EXPECT_EQ(status, 0);
  // Must come before join: the client cannot finish while its request is held.
  control.release_hold("index");
  client.join();
  EXPECT_EQ(status, 404);  // then the routes answer

  // Both requests leave out the name of the hold, which is refused with 400.
  EXPECT_EQ(fetch(control.port(), "GET", "/__sim/holds/wait?count=1").status, 400);
  EXPECT_EQ(fetch(control.port(), "POST", "/__sim/holds/release").status, 400);
}

}  // namespace
}  // namespace norta::sim
