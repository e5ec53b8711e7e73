// The server with the routes that reach Hikoon, against an in-process hikoon-sim (Linux; under
// wine tests/e2e runs these paths against the simulator the test driver starts).
#include <gtest/gtest.h>

#include "platform/http_client.h"
#include "service/origins.h"
#include "service/server.h"
#include "sim/hikoon_sim.h"
#include "support/scoped_cookie_file.h"

namespace norta {
namespace {

using namespace std::chrono_literals;

using test::EXTENSION_ORIGIN;
using test::WEB_ORIGIN;

TEST(ServerWithHikoon, APushedCookieIsWhatTheNextLoginProbeSendsToHikoon) {
  sim::HikoonSim hikoon;
  // Starts from a value other than the pushed one, so a request still carrying the old cookie
  // fails the comparison at the end.
  test::ScopedCookieFile cookie_file("stale=1");
  Settings settings;
  // Port 0 lets the system pick a free port, which `server->port()` then reports for the base URL.
  settings.port = 0;
  settings.web_origins = {WEB_ORIGIN};
  settings.extension_origins = {EXTENSION_ORIGIN};
  settings.base_url = hikoon.base_url();
  const auto server = Server::start(settings);
  const std::string base = "http://127.0.0.1:" + std::to_string(server->port());

  auto client = make_http_client({});
  HttpRequest push;
  push.method = "POST";
  push.url = base + "/auth/cookie";
  push.headers = {{"Origin", EXTENSION_ORIGIN}, {"Content-Type", "application/json"}};
  // In the raw string `\t` stays a JSON escape and becomes a tab only when parsed. The cookie thus
  // arrives with two spaces before it and a tab after it, and the exact comparison below requires
  // both to be gone.
  push.body = std::string(R"({"cookie": "  )") + sim::DEMO_COOKIE + R"(\t"})";
  push.timeout = 10s;
  const HttpResponse pushed = client->perform(push);
  ASSERT_EQ(pushed.status, 200) << pushed.body;

  HttpRequest probe;
  probe.url = base + "/health";
  probe.headers = {{"Origin", WEB_ORIGIN}};
  probe.timeout = 10s;
  const HttpResponse answer = client->perform(probe);
  EXPECT_EQ(answer.status, 200) << answer.body;
  const auto requests = hikoon.requests();
  // With no requests recorded the loop would pass without checking anything, and `back()` would
  // have no element to return.
  ASSERT_FALSE(requests.empty());
  for (const auto& request : requests) {
    EXPECT_EQ(request.header("Cookie"), sim::DEMO_COOKIE) << request.path;
  }
  EXPECT_EQ(requests.back().path, "/legal/new-issue/list");
}

}  // namespace
}  // namespace norta
