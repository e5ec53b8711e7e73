/*
 * Calls the health handler against a simulator held by the fixture and checks the JSON it answers.
 * Each probe builds its own request and route context, so the state that carries over from one
 * probe to the next is the simulator's faults and login page and the cookie file. Tests arrange
 * that state first, then probe, and compare the answer with exact text, with a failure body built
 * by one helper, or with parts of it.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "service/fake_request.h"
#include "service/routes.h"
#include "sim/hikoon_sim.h"
#include "support/scoped_cookie_file.h"

namespace norta {
namespace {

using test::FakeRequest;

constexpr const char* LIST_PATH = "/legal/new-issue/list";
// Interface name expected where the list answer is refused, has an error status or is not JSON;
// the other failures are expected under the plain route name, "GET /health".
constexpr const char* PROBE = "GET /health → Hikoon /legal/new-issue/list";

// Sets the path alone; the callers then switch on a single kind of failure and leave the rest at
// its default.
sim::Fault fault_on(std::string path) {
  sim::Fault fault;
  fault.path = std::move(path);
  return fault;
}

sim::Fault with_body(std::string path, std::string body) {
  sim::Fault fault = fault_on(std::move(path));
  fault.body = std::move(body);
  return fault;
}

sim::Fault with_status(std::string path, int status) {
  sim::Fault fault = fault_on(std::move(path));
  fault.status = status;
  return fault;
}

class HealthRouteTest : public ::testing::Test {
 public:
  void SetUp() override { settings_.base_url = sim_.base_url(); }

  Response probe() {
    FakeRequest request("GET", "/health?ignored=1");
    // The temporary pointer holds the context until the full expression ends, which is after the
    // handler has returned.
    return health_route(request.request, *std::make_shared<RouteContext>(settings_));
  }

  // The 503 body with the failure's own interface, status and text.
  static Json failure(const std::string& interface_name, int status, const std::string& text) {
    Json error = Json::object();
    error["interface"] = interface_name;
    error["httpStatus"] = status;
    error["message"] = text;
    Json body = Json::object();
    body["ok"] = false;
    body["hikoonConnected"] = false;
    // Wraps the bare text that error.message holds: "GET /health", 503 and "x" give "GET /health
    // 失败（HTTP 503）：x".
    body["message"] = interface_name + " 失败（HTTP " + std::to_string(status) + "）：" + text;
    body["error"] = error;
    return body;
  }

  sim::HikoonSim sim_;
  test::ScopedCookieFile cookie_{sim::DEMO_COOKIE};
  // Initialised from cookie_, so it has to stay declared after it.
  std::filesystem::path cookie_file_ = cookie_.path();
  Settings settings_;
};

TEST_F(HealthRouteTest, ListsOneDraftWithTheSession) {
  const Response response = probe();
  EXPECT_EQ(response.status, 200);
  // Compares the serialised text, so key order and spacing count too.
  EXPECT_EQ(
      write_json(response.body),
      R"({"ok": true, "hikoonConnected": true, "mode": "new-issue-draft-only-v9-login-sync"})");
  const auto requests = sim_.requests();
  // Stops the test here if the list call is missing, since requests[1] would then be out of range.
  ASSERT_EQ(requests.size(), 2u);
  const auto& list = requests[1];
  EXPECT_EQ(list.path, LIST_PATH);
  EXPECT_EQ(list.target,
            std::string(LIST_PATH) + "?scene=manage&load=album&tab=apply&state=1&page=1&limit=1");
  EXPECT_EQ(list.header("X-CSRF-TOKEN"), sim::DEMO_CSRF_TOKEN);
  EXPECT_EQ(list.header("Cookie"), sim::DEMO_COOKIE);
}

TEST_F(HealthRouteTest, JudgesTheListAnswer) {
  struct Case {
    std::string answer;
    int status;
    std::string message;  // the refusal text inside the 401 failure
  };
  // A refusal needs both members to object: a code of 0, null or none passes even with status 5,
  // and a status equal to zero (0, false, 0.0) passes even with code 3, but the string "0" is not
  // zero. An empty, missing or 0 message falls back to a fixed text, and other values that are not
  // strings are expected in Python's notation.
  const Case cases[] = {
      {R"({"code": 0, "status": 1})", 200, ""},
      {R"({"code": 1, "status": 0})", 200, ""},
      {R"({"code": null, "status": 5})", 200, ""},
      {R"({"status": 5})", 200, ""},
      {R"({"code": 3, "status": false})", 200, ""},
      {R"({"code": 3, "status": 0.0})", 200, ""},
      {R"({"code": 401, "status": 401, "message": ""})", 503, "Hikoon 拒绝 Cookie"},
      {R"({"code": 401, "status": 401})", 503, "Hikoon 拒绝 Cookie"},
      {R"({"code": 1, "status": true, "message": 0})", 503, "Hikoon 拒绝 Cookie"},
      {R"({"code": 1, "status": "0", "message": "登录已过期"})", 503, "登录已过期"},
      {R"({"code": 1, "status": 1, "message": ["x", 2]})", 503, "['x', 2]"},
      {R"({"code": 1, "status": 1, "message": true})", 503, "True"},
  };
  for (const auto& c : cases) {
    sim_.clear_faults();
    sim_.add_fault(with_body(LIST_PATH, c.answer));
    const Response response = probe();
    EXPECT_EQ(response.status, c.status) << c.answer;
    if (c.status == 503) {
      EXPECT_EQ(response.body, failure(PROBE, 401, c.message)) << c.answer;
    }
  }
}

TEST_F(HealthRouteTest, ReportsHikoonErrorStatusesInsideA503) {
  sim_.add_fault(with_status(LIST_PATH, 500));
  EXPECT_EQ(probe().body, failure(PROBE, 500, "Hikoon 登录状态失效"));
  sim_.clear_faults();
  sim_.add_fault(with_status(LIST_PATH, 404));
  const Response response = probe();
  EXPECT_EQ(response.status, 503);
  EXPECT_EQ(response.body, failure(PROBE, 404, "Hikoon 登录状态失效"));
}

TEST_F(HealthRouteTest, ReportsANonJsonAnswerWithItsStatus) {
  sim::Fault not_json = fault_on(LIST_PATH);
  not_json.not_json = true;
  sim_.add_fault(not_json);
  const Response response = probe();
  EXPECT_EQ(response.status, 503);
  // The 200 is the list answer's own status: the exchange succeeded and just the body was
  // unreadable.
  EXPECT_EQ(response.body,
            failure(PROBE, 200, "接口返回为空或非 JSON，请重新登录 Hikoon 后更新 Cookie"));
}

TEST_F(HealthRouteTest, ReportsOtherFailuresWithTheRouteDefaults) {
  struct Case {
    std::string_view name;
    // Gets the fixture so that a case can reach its simulator and cookie file. The loop puts back
    // just the faults and the file, so a case that changes more has to come last.
    std::function<void(HealthRouteTest&)> arrange;
  };
  const Case cases[] = {
      {"missing cookie file",
       [](HealthRouteTest& test) { std::filesystem::remove(test.cookie_file_); }},
      {"login page fails",
       [](HealthRouteTest& test) { test.sim_.add_fault(with_status("/legal/index", 500)); }},
      {"connection dropped",
       [](HealthRouteTest& test) {
         sim::Fault drop = fault_on(LIST_PATH);
         drop.drop = true;
         test.sim_.add_fault(drop);
       }},
      {"answer not an object",
       [](HealthRouteTest& test) { test.sim_.add_fault(with_body(LIST_PATH, "[1]")); }},
      // Last: the simulator keeps a replaced login page.
      {"login page without token",
       [](HealthRouteTest& test) {
         test.sim_.set_login_page("<html><body>please log in</body></html>");
       }},
  };
  for (const auto& c : cases) {
    c.arrange(*this);
    const Response response = probe();
    EXPECT_EQ(response.status, 503) << c.name;
    const Json& error = response.body.at("error");
    EXPECT_EQ(error.at("interface"), "GET /health") << c.name;
    EXPECT_EQ(error.at("httpStatus"), 503) << c.name;
    const std::string message = response.body.at("message");
    EXPECT_TRUE(message.starts_with("GET /health 失败（HTTP 503）：")) << message;
    // Neither text may reach the client, whichever step failed.
    EXPECT_EQ(message.find("demo-session"), std::string::npos) << message;
    EXPECT_EQ(write_json(response.body).find("hikoon_session"), std::string::npos);
    // Fresh state for the next case.
    sim_.clear_faults();
    std::ofstream(cookie_file_) << sim::DEMO_COOKIE;
  }
}

}  // namespace
}  // namespace norta
