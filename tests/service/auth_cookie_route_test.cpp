#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "hikoon/cookie_store.h"
#include "platform/files.h"
#include "service/fake_request.h"
#include "service/routes.h"
#include "support/scoped_cookie_file.h"
#include "support/test_environment.h"

namespace norta {
namespace {

using test::FakeRequest;

constexpr const char* EXTENSION = "chrome-extension://nortaext";
constexpr const char* PREFIX = "无法同步 Hikoon 登录状态：";

class AuthCookieRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cookie_file_ = folder_.path() / "missing-parent" / "cookie";
    environment_.set("HIKOON_COOKIE_FILE", path_to_utf8(cookie_file_));
    settings_.web_origins = {"https://norta.example"};
    settings_.extension_origins = {"edge-extension://other", EXTENSION};
  }

  struct Outcome {
    Response response;
    std::size_t bytes_read;
  };
  Outcome push(std::optional<std::string> origin, std::optional<std::string> length,
               std::string body) {
    FakeRequest request("POST", "/auth/cookie", {}, std::move(body));
    if (origin) request.request.headers.push_back({"Origin", *origin});
    if (length) request.request.headers.push_back({"Content-Length", *length});
    Response response =
        auth_cookie_route(request.request, *std::make_shared<RouteContext>(settings_));
    return {std::move(response), request.reader.bytes_read()};
  }
  Outcome push_json(const std::string& body) {
    return push(EXTENSION, std::to_string(body.size()), body);
  }
  std::optional<std::string> stored() const {
    if (!std::filesystem::exists(cookie_file_)) return std::nullopt;
    return read_cookie_file(cookie_file_);
  }

  test::TempDir folder_;
  test::ScopedEnvironment environment_;
  std::filesystem::path cookie_file_;
  Settings settings_;
};

Json failure(const std::string& error) {
  Json body = Json::object();
  body["ok"] = false;
  body["message"] = PREFIX + error;
  return body;
}

TEST_F(AuthCookieRouteTest, StoresTheTrimmedCookie) {
  const Outcome outcome = push_json(R"({"other": 1, "cookie": "  a=b; c=d \t"})");
  EXPECT_EQ(outcome.response.status, 200);
  EXPECT_EQ(outcome.response.body,
            Json::parse(R"({"ok": true, "message": "Hikoon 登录状态已同步到本机连接器"})"));
  EXPECT_EQ(stored(), "a=b; c=d");
}

TEST_F(AuthCookieRouteTest, RefusesOtherOriginsBeforeReadingTheBody) {
  for (const auto& origin :
       {std::optional<std::string>("https://norta.example"),
        std::optional<std::string>("chrome-extension://unlisted"), std::optional<std::string>()}) {
    const Outcome outcome = push(origin, "14", R"({"cookie":"a=b"})");
    EXPECT_EQ(outcome.response.status, 400);
    EXPECT_EQ(outcome.response.body, failure("只接受 Norta 登录同步扩展的本机请求"));
    EXPECT_EQ(outcome.bytes_read, 0u);
  }
  EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(AuthCookieRouteTest, RefusesBadLengthsWithoutReading) {
  struct Case {
    std::optional<std::string> length;
    std::string error;
  };
  const Case cases[] = {
      {std::nullopt, "Cookie 数据长度无效"},
      {"0", "Cookie 数据长度无效"},
      {"-3", "Cookie 数据长度无效"},
      {"32769", "Cookie 数据长度无效"},
      {"99999999999999999999999", "Cookie 数据长度无效"},
      {"abc", "Content-Length is not an integer: 'abc'"},
  };
  for (const auto& c : cases) {
    const Outcome outcome = push(EXTENSION, c.length, R"({"cookie": "a=b"})");
    EXPECT_EQ(outcome.response.status, 400) << c.length.value_or("absent");
    EXPECT_EQ(outcome.response.body, failure(c.error)) << c.length.value_or("absent");
    EXPECT_EQ(outcome.bytes_read, 0u);
  }
  EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(AuthCookieRouteTest, AcceptsTheLargestBodyAndReadsNoFurther) {
  std::string body = R"({"cookie": "a=b"})";
  body.resize(32768, ' ');
  FakeRequest request("POST", "/auth/cookie", {{"Origin", EXTENSION}, {"Content-Length", "32768"}},
                      body + "trailing");
  EXPECT_EQ(auth_cookie_route(request.request, *std::make_shared<RouteContext>(settings_)).status,
            200);
  EXPECT_EQ(request.reader.bytes_read(), 32768u);
  EXPECT_EQ(stored(), "a=b");
}

TEST_F(AuthCookieRouteTest, RefusesBodiesThatAreNotAJsonObject) {
  struct Case {
    std::string body;
    std::string error_part;
  };
  const Case cases[] = {
      {R"(["a=b"])", "array, not an object"},
      {"{\"cookie\": \"a=\xff\"}", "not valid UTF-8"},
      {R"({"cookie": )", "parse error"},
      {"", "parse error"},
  };
  for (const auto& c : cases) {
    const std::string length = c.body.empty() ? "5" : std::to_string(c.body.size());
    const Outcome outcome = push(EXTENSION, length, c.body);
    EXPECT_EQ(outcome.response.status, 400) << c.body;
    const std::string message = outcome.response.body.at("message");
    EXPECT_TRUE(message.starts_with(PREFIX)) << message;
    EXPECT_NE(message.find(c.error_part), std::string::npos) << message;
    EXPECT_EQ(outcome.response.body.size(), 2u);
  }
  EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(AuthCookieRouteTest, RefusesCookiesWithoutEqualsOrWithLineBreaks) {
  for (const std::string body :
       {R"({"cookie": "ab"})", R"({"cookie": "a=b\nc=d"})", R"({"cookie": " a=b\rc=d "})",
        R"({"cookie": null})", R"({"other": "a=b"})", R"({"cookie": true})", R"({"cookie": 0})",
        R"({"cookie": []})"}) {
    const Outcome outcome = push_json(body);
    EXPECT_EQ(outcome.response.body, failure("Cookie 格式无效")) << body;
  }
  EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(AuthCookieRouteTest, WritesNonTextCookiesAsRendered) {
  EXPECT_EQ(push_json(R"({"cookie": ["a=b", 1]})").response.status, 200);
  EXPECT_EQ(stored(), "['a=b', 1]");
}

// {"cookie": ...} with the text 'a=b' inside `levels` arrays (or objects with the member "a").
std::string nested_cookie(std::size_t levels, bool objects) {
  std::string body = R"({"cookie": )";
  for (std::size_t i = 0; i < levels; ++i) body += objects ? R"({"a": )" : "[";
  body += R"("a=b")";
  body.append(levels, objects ? '}' : ']');
  return body + "}";
}

TEST_F(AuthCookieRouteTest, RefusesCookiesNestedTooDeepAndStoresThoseAtTheBound) {
  // The deepest bodies that fit the length limit.
  const std::size_t arrays = (32768 - nested_cookie(0, false).size()) / 2;
  const std::size_t objects = (32768 - nested_cookie(0, true).size()) / 7;
  for (const std::string& body : {nested_cookie(arrays, false), nested_cookie(objects, true),
                                  nested_cookie(MAX_JSON_DEPTH, false)}) {
    ASSERT_LE(body.size(), 32768u);
    const Outcome outcome = push_json(body);
    EXPECT_EQ(outcome.response.status, 400);
    const std::string message = outcome.response.body.at("message");
    EXPECT_TRUE(message.starts_with(std::string(PREFIX) + "JSON nested deeper than 256 levels"))
        << message;
  }
  EXPECT_EQ(stored(), std::nullopt);

  // The body's object is the first level; the cookie is written as render_value writes it.
  const std::size_t within = MAX_JSON_DEPTH - 1;
  EXPECT_EQ(push_json(nested_cookie(within, false)).response.status, 200);
  EXPECT_EQ(stored(), std::string(within, '[') + "'a=b'" + std::string(within, ']'));
}

TEST_F(AuthCookieRouteTest, NeverRepeatsTheCookieInAnAnswer) {
  const std::string secret = "hikoon_session=s3cr3t-value";
  for (const auto& body :
       {"{\"cookie\": \"" + secret + "\n\"}", "{\"cookie\": \"" + secret + "\" x}",
        "{\"cookie\": \"" + secret + "\x01\"}", "{\"cookie\": \"" + secret}) {
    const Outcome outcome = push_json(body);
    EXPECT_EQ(outcome.response.status, 400);
    EXPECT_EQ(write_json(outcome.response.body).find("s3cr3t"), std::string::npos)
        << write_json(outcome.response.body);
  }
}

TEST_F(AuthCookieRouteTest, LeavesThePreviousCookieWhenAPushFails) {
  write_cookie_file(cookie_file_, "old=1");
  EXPECT_EQ(push_json(R"({"cookie": "no-equals"})").response.status, 400);
  EXPECT_EQ(stored(), "old=1");
  EXPECT_EQ(push_json(R"({"cookie": "new=2"})").response.status, 200);
  EXPECT_EQ(stored(), "new=2");
}

TEST_F(AuthCookieRouteTest, ReportsAFileSystemFailure) {
  {
    std::ofstream blocker(folder_.path() / "missing-parent");  // a file where the folder should be
  }
  const Outcome outcome = push_json(R"({"cookie": "a=b"})");
  EXPECT_EQ(outcome.response.status, 400);
  const std::string message = outcome.response.body.at("message");
  EXPECT_TRUE(message.starts_with(PREFIX)) << message;
  EXPECT_GT(message.size(), std::string(PREFIX).size());
}

}  // namespace
}  // namespace norta
