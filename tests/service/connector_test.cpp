#include "service/connector.h"

#include <gtest/gtest.h>

#include "platform/files.h"
#include "service/fake_request.h"
#include "support/scoped_cookie_file.h"
#include "support/test_environment.h"

namespace norta {
namespace {

using test::FakeRequest;

constexpr std::uint16_t PORT = 8765;

Settings test_settings() {
  Settings settings;
  settings.base_url = "http://127.0.0.1:9";  // never reached: the cookie file is missing
  settings.web_origins = {"https://norta.example", "https://www.norta.example"};
  settings.extension_origins = {"chrome-extension://nortaext"};
  settings.port = PORT;
  return settings;
}

// The probe and the cookie push fail fast without touching the network or a real cookie.
class ConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    environment_.set("HIKOON_COOKIE_FILE", path_to_utf8(folder_.path() / "missing" / "cookie"));
  }

  test::TempDir folder_;
  test::ScopedEnvironment environment_;

  Connector connector{test_settings(), PORT};
};

const Json MODE_ANSWER =
    Json::parse(R"({"ok": true, "mode": "new-issue-draft-only-v9-login-sync"})");

TEST_F(ConnectorTest, RoutesByMethodAndNormalisedPath) {
  struct Case {
    std::string_view name;
    std::string method;
    std::string target;
    int status;
    std::string marker;  // a member only that route's answer has, or "" for the exact body
    Json body;
  };
  const Case cases[] = {
      {"root", "GET", "/", 200, "", MODE_ANSWER},
      {"other GET with query", "GET", "/anything?x=1", 200, "", MODE_ANSWER},
      {"probe path differs in case", "GET", "/Health", 200, "", MODE_ANSWER},
      {"draft status of an unknown id", "GET", "/draft-status?requestId=r1", 404, "",
       Json::parse(R"({"ok": false, "message": "requestId 不存在或已过期"})")},
      {"probe", "GET", "/health", 503, "hikoonConnected", {}},
      {"probe with params", "GET", "/health;x", 503, "hikoonConnected", {}},
      {"probe with double slash", "GET", "//health?y=1", 503, "hikoonConnected", {}},
      {"probe in absolute form", "GET", "http://127.0.0.1:8765/health", 503, "hikoonConnected", {}},
      {"draft without s", "POST", "/draft", 404, "",
       Json::parse(R"({"ok": false, "message": "Not found"})")},
      {"drafts without a form", "POST", "/drafts;x", 415, "", Json::parse(R"({"ok": false,
        "message": "请求必须是 multipart/form-data", "error": {"interface": "POST /drafts",
        "httpStatus": 415, "message": "请求必须是 multipart/form-data"}, "draftSaved": false})")},
      {"POST to a GET route", "POST", "/health", 404, "",
       Json::parse(R"({"ok": false, "message": "Not found"})")},
      {"cookie push", "POST", "/auth/cookie;x", 400, "",
       Json::parse(
           R"({"ok": false, "message": "无法同步 Hikoon 登录状态：只接受 Norta 登录同步扩展的本机请求"})")},
  };
  for (const auto& c : cases) {
    FakeRequest request(c.method, c.target);
    const Response response = connector.handle(request.request);
    EXPECT_EQ(response.status, c.status) << c.name;
    if (c.marker.empty()) {
      EXPECT_EQ(response.body, c.body) << c.name;
    } else {
      EXPECT_TRUE(response.body.contains(c.marker)) << c.name;
    }
  }
}

TEST_F(ConnectorTest, AnswersEveryPreflightWith204) {
  for (const std::string origin : {"https://norta.example", "https://evil.example"}) {
    FakeRequest request("OPTIONS", "/drafts", {{"Origin", origin}, {"Host", "127.0.0.1:8765"}});
    EXPECT_EQ(connector.handle(request.request).status, 204) << origin;
  }
}

TEST_F(ConnectorTest, RefusesGetAndPostFromOtherOriginsBeforeRouting) {
  for (const std::string method : {"GET", "POST"}) {
    for (const std::string target : {"/", "/health", "/drafts", "/artist-search?name=x"}) {
      FakeRequest request(method, target, {{"Origin", "https://evil.example"}});
      const Response response = connector.handle(request.request);
      EXPECT_EQ(response.status, 403) << method << " " << target;
      EXPECT_EQ(response.body.at("ok"), false);
      EXPECT_TRUE(response.body.at("message").is_string());
      // A refused release says that no draft was made for it.
      const bool release = method == "POST" && target == "/drafts";
      EXPECT_EQ(response.body.size(), release ? 3u : 2u);
      if (release) {
        EXPECT_EQ(response.body.at("draftSaved"), false);
      }
    }
  }
  FakeRequest allowed("GET", "/", {{"Origin", "https://www.norta.example"}});
  EXPECT_EQ(connector.handle(allowed.request).status, 200);
}

TEST_F(ConnectorTest, LeavesTheCookiePushToItsOwnOriginRule) {
  FakeRequest push("POST", "/auth/cookie", {{"Origin", "https://evil.example"}});
  const Response response = connector.handle(push.request);
  EXPECT_EQ(response.status, 400);
  EXPECT_EQ(response.body.at("message"),
            "无法同步 Hikoon 登录状态：只接受 Norta 登录同步扩展的本机请求");
}

TEST_F(ConnectorTest, RefusesRequestsAddressedToAnotherHost) {
  struct Case {
    std::string method;
    std::string target;
    std::string host;
    int status;
  };
  const Case cases[] = {
      {"GET", "/", "127.0.0.1:8765", 200},
      {"GET", "/", "LOCALHOST:8765", 200},
      {"GET", "/", "[::1]:8765", 200},
      {"GET", "/", "evil.example:8765", 403},
      {"GET", "/", "127.0.0.1:8766", 403},
      {"GET", "/", "127.0.0.1", 403},
      {"GET", "/", "127.0.0.1.evil.example:8765", 403},
      {"GET", "/", "", 403},
      {"OPTIONS", "/drafts", "rebound.example:8765", 403},
      {"POST", "/auth/cookie", "rebound.example:8765", 403},
      {"GET", "/health", "rebound.example:8765", 403},
  };
  for (const auto& c : cases) {
    FakeRequest request(c.method, c.target, {{"Host", c.host}});
    EXPECT_EQ(connector.handle(request.request).status, c.status) << c.method << " " << c.host;
  }
  FakeRequest release("POST", "/drafts", {{"Host", "rebound.example:8765"}});
  EXPECT_EQ(connector.handle(release.request).body,
            Json::parse(R"({"ok": false, "message": "只接受发往本机连接器地址的请求",
                            "draftSaved": false})"));
  FakeRequest second_host("GET", "/", {{"Host", "127.0.0.1:8765"}, {"Host", "evil.example"}});
  EXPECT_EQ(connector.handle(second_host.request).status, 403);
  FakeRequest without_host("GET", "/");
  without_host.request.version = 10;
  EXPECT_EQ(connector.handle(without_host.request).status, 200);
}

TEST(IsLoopbackHost, AcceptsLoopbackNamesWithThePort) {
  EXPECT_TRUE(is_loopback_host("localhost:80", 80));
  EXPECT_TRUE(is_loopback_host("localhost", 80));
  EXPECT_TRUE(is_loopback_host("[::1]", 80));
  EXPECT_FALSE(is_loopback_host("[::1]", 8765));
  EXPECT_FALSE(is_loopback_host("localhost:", 8765));
  EXPECT_FALSE(is_loopback_host("localhost:08765", 8765));
  EXPECT_FALSE(is_loopback_host("::1:8765", 8765));
}

}  // namespace
}  // namespace norta
