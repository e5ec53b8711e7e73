#include "hikoon/session.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "hikoon/cookie_store.h"
#include "hikoon/envelope.h"
#include "platform/files.h"
#include "platform/user_paths.h"
#include "sim/hikoon_sim.h"
#include "support/scoped_cookie_file.h"
#include "support/test_certs.h"
#include "support/test_environment.h"

namespace norta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string page_with(std::string_view head) {
  return "<!DOCTYPE html><html><head>" + std::string(head) + "</head><body></body></html>";
}

TEST(FindCsrfToken, TakesOnlyTheExactTagAndTheFirstMatch) {
  struct Case {
    std::string_view name;
    std::string page;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {"exact", page_with(R"(<meta name="csrf-token" content="abc123">)"), "abc123"},
      {"two tags take the first",
       page_with(R"(<meta name="csrf-token" content="one"><meta name="csrf-token" content="two">)"),
       "one"},
      {"content before name", page_with(R"(<meta content="abc" name="csrf-token">)"), std::nullopt},
      {"space before >", page_with(R"(<meta name="csrf-token" content="abc" >)"), std::nullopt},
      {"slash before >", page_with(R"(<meta name="csrf-token" content="abc"/>)"), std::nullopt},
      {"self-closing", page_with(R"(<meta name="csrf-token" content="abc" />)"), std::nullopt},
      {"single quotes", page_with(R"(<meta name='csrf-token' content='abc'>)"), std::nullopt},
      {"other case", page_with(R"(<META name="csrf-token" content="abc">)"), std::nullopt},
      {"empty token", page_with(R"(<meta name="csrf-token" content="">)"), std::nullopt},
      {"bad tag then good tag",
       page_with(R"(<meta name="csrf-token" content="x"/><meta name="csrf-token" content="y">)"),
       "y"},
      {"token with > and line break", page_with("<meta name=\"csrf-token\" content=\"a>b\nc\">"),
       "a>b\nc"},
      {"unterminated", R"(<meta name="csrf-token" content="abc)", std::nullopt},
      {"no tag", page_with("<title>登录</title>"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_csrf_token(c.page), c.token);
  }
}

TEST(HikoonJson, ParsesAnyJsonAndReportsTheRestWithTheResponseStatus) {
  struct Case {
    std::string_view name;
    int status;
    std::string body;
    std::optional<Json> parsed;  // nullopt: ConnectorError with `status`
  };
  const Case cases[] = {
      {"html with 200", 200, "<html>login</html>", std::nullopt},
      {"empty with 502", 502, "", std::nullopt},
      {"json error with 500", 500, R"({"code": 1, "message": "boom"})",
       Json::parse(R"({"code": 1, "message": "boom"})")},
      {"array", 200, "[1, 2.0]", Json::parse("[1, 2.0]")},
      {"null", 200, "null", Json()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse response;
    response.status = c.status;
    response.body = c.body;
    if (c.parsed) {
      EXPECT_EQ(hikoon_json(response, "创建专辑"), *c.parsed);
      continue;
    }
    try {
      hikoon_json(response, "创建专辑");
      ADD_FAILURE() << "no failure";
    } catch (const ConnectorError& error) {
      EXPECT_EQ(error.interface_name(), "创建专辑");
      EXPECT_EQ(error.message(), "接口返回为空或非 JSON，请重新登录 Hikoon 后更新 Cookie");
      EXPECT_EQ(error.http_status(), c.status);
    }
  }
}

TEST(HikoonJson, GivesAnswersNestedTooDeepAFailureOfTheirOwn) {
  const std::string arrays = std::string(100000, '[') + std::string(100000, ']');
  const std::string objects = [] {
    std::string text;
    for (int i = 0; i < 100000; ++i) text += R"({"a": )";
    return text + "1" + std::string(100000, '}');
  }();
  for (const std::string* body : {&arrays, &objects}) {
    HttpResponse response;
    response.status = 201;
    response.body = *body;
    try {
      hikoon_json(response, "创建专辑");
      ADD_FAILURE() << "no failure";
    } catch (const ConnectorError& error) {
      EXPECT_EQ(error.interface_name(), "创建专辑");
      EXPECT_EQ(error.message(), TOO_DEEP_ANSWER);
      EXPECT_EQ(error.http_status(), 201);
    }
  }
}

TEST(HikoonJson, GivesAnswersBeyondTheSizeBoundAFailureOfTheirOwn) {
  HttpResponse response;
  response.status = 200;
  response.body = "[]" + std::string(MAX_JSON_BYTES - 2, ' ');
  EXPECT_EQ(hikoon_json(response, "创建专辑"), Json::array());
  response.body += ' ';
  try {
    hikoon_json(response, "创建专辑");
    ADD_FAILURE() << "no failure";
  } catch (const ConnectorError& error) {
    EXPECT_EQ(error.interface_name(), "创建专辑");
    EXPECT_EQ(error.message(), TOO_LARGE_ANSWER);
    EXPECT_EQ(error.http_status(), 200);
  }
}

class ApiSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_cookie_file(folder_ / "cookie.txt");
    settings_.base_url = sim_.base_url();
  }
  void set_cookie_file(const fs::path& path) {
    environment_.set("HIKOON_COOKIE_FILE", path_to_utf8(path));
  }
  // The failure text of api_session, which must fail.
  std::string failure_of_api_session() {
    try {
      api_session(settings_);
    } catch (const std::exception& error) {
      return error.what();
    }
    ADD_FAILURE() << "no failure";
    return {};
  }

  sim::HikoonSim sim_;
  Settings settings_;
  test::TempDir temp_;
  const fs::path& folder_ = temp_.path();
  test::ScopedEnvironment environment_;
};

TEST_F(ApiSessionTest, OpensWithTheStandardHeadersAndSendsThemOnEveryCall) {
  write_cookie_file(folder_ / "cookie.txt", sim::DEMO_COOKIE);
  sim_.add_login_set_cookie("hikoon_session=rotated; Path=/");
  HikoonSession session = api_session(settings_);

  const HttpHeaders expected = {
      {"Cookie", sim::DEMO_COOKIE},
      {"X-CSRF-TOKEN", sim::DEMO_CSRF_TOKEN},
      {"Accept", "application/json"},
      {"Content-Type", "application/json"},
      {"Referer", sim_.base_url() + "/vue/index.html#/albums/create"},
      {"User-Agent", "Mozilla/5.0"},
  };
  EXPECT_EQ(session.headers, expected);

  const HttpResponse list = session.get("/legal/new-issue/list",
                                        {{"scene", "manage"},
                                         {"load", "album"},
                                         {"tab", "apply"},
                                         {"state", "1"},
                                         {"page", "1"},
                                         {"limit", "1"}},
                                        15s);
  EXPECT_EQ(list.status, 200);
  const Json answer = hikoon_json(list, "Hikoon /legal/new-issue/list");
  EXPECT_TRUE(answer.is_object());
  session.post_json("/legal/new-issue/list", "{}", 5s);

  const auto requests = sim_.requests();
  ASSERT_EQ(requests.size(), 3u);
  const auto& login = requests[0];
  EXPECT_EQ(login.method, "GET");
  EXPECT_EQ(login.path, "/legal/index");
  EXPECT_EQ(login.header("Cookie"), sim::DEMO_COOKIE);
  EXPECT_EQ(login.header("User-Agent"), "Mozilla/5.0");
  for (std::string_view absent : {"X-CSRF-TOKEN", "Referer", "Content-Type"}) {
    EXPECT_EQ(login.header(absent), std::nullopt) << absent;
  }
  EXPECT_EQ(requests[1].query("scene"), "manage");
  EXPECT_EQ(requests[2].method, "POST");
  EXPECT_EQ(requests[2].body, "{}");
  for (const auto& call : {requests[1], requests[2]}) {
    for (const auto& [name, value] : expected) {
      // Cookies set by the login page are never added.
      EXPECT_EQ(call.header(name), value) << call.method << " " << name;
    }
  }
}

TEST_F(ApiSessionTest, HikoonMessagesComeOutWithoutTheSessionsSecrets) {
  write_cookie_file(folder_ / "cookie.txt", sim::DEMO_COOKIE);  // hikoon_session=demo-session
  const HikoonSession session = api_session(settings_);
  std::string token;
  for (const auto& [name, value] : session.headers) {
    if (name == "X-CSRF-TOKEN") token = value;
  }
  ASSERT_FALSE(token.empty());
  struct Case {
    std::string message;
    std::string shown;
  };
  const Case cases[] = {
      {"Cookie 无效：" + std::string(sim::DEMO_COOKIE), "Cookie 无效：***"},
      {"会话 demo-session 已过期", "会话 *** 已过期"},
      {"校验值 " + token + " 不符", "校验值 *** 不符"},
      // Short values are no secret: the message keeps them.
      {"XSRF-TOKEN demo", "XSRF-TOKEN demo"},
  };
  for (const Case& c : cases) {
    const Json answer = {{"code", 1}, {"message", c.message}};
    EXPECT_EQ(envelope_message_or(answer, "fallback", session.secrets()), c.shown);
  }
}

TEST_F(ApiSessionTest, RefusesLoginPagesWithoutTheExactTag) {
  write_cookie_file(folder_ / "cookie.txt", sim::DEMO_COOKIE);
  for (std::string_view tag :
       {R"(<meta content="t" name="csrf-token">)", R"(<meta name="csrf-token" content="t" >)",
        R"(<meta name="csrf-token" content="t"/>)"}) {
    SCOPED_TRACE(tag);
    sim_.set_login_page(page_with(tag));
    EXPECT_EQ(failure_of_api_session(),
              "无法取得 Hikoon CSRF 校验值；请重新登录后导出新的 Cookie。");
  }
  sim_.set_login_page(
      page_with(R"(<meta name="csrf-token" content="first"><meta name="csrf-token" content="x">)"));
  EXPECT_EQ(api_session(settings_).headers[1].second, "first");
}

TEST_F(ApiSessionTest, LoginPageErrorStatusFailsWithTheStatusFailure) {
  write_cookie_file(folder_ / "cookie.txt", sim::DEMO_COOKIE);
  sim::Fault fault;
  fault.path = "/legal/index";
  fault.status = 502;
  sim_.add_fault(fault);
  try {
    api_session(settings_);
    ADD_FAILURE() << "no failure";
  } catch (const HttpStatusError& error) {
    EXPECT_EQ(error.status(), 502);
    EXPECT_EQ(std::string(error.what()), "HTTP 502 from " + sim_.url("/legal/index"));
  }
}

TEST_F(ApiSessionTest, WhiteSpaceOnlyCookieIsSentAsAnEmptyHeader) {
  write_cookie_file(folder_ / "cookie.txt", " \r\n\t ");
  failure_of_api_session();  // the sim answers its login form: no token
  const auto requests = sim_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Cookie"), "");
}

TEST_F(ApiSessionTest, CookieWithLineBreakFailsBeforeAnyRequestWithoutRepeatingIt) {
  for (std::string_view cookie :
       {"sid=secret-part\r\nX-Injected: 1", "sid=secret-part\nx=1", "sid=secret-part\rx=1"}) {
    write_cookie_file(folder_ / "cookie.txt", cookie);
    const std::string failure = failure_of_api_session();
    EXPECT_FALSE(failure.empty());
    EXPECT_EQ(failure.find("secret-part"), std::string::npos) << failure;
  }
  EXPECT_TRUE(sim_.requests().empty());
}

TEST_F(ApiSessionTest, MissingCookieFileFailsWithTheFileSystemsDescription) {
  const std::string failure = failure_of_api_session();
  EXPECT_NE(failure.find(path_to_utf8(folder_ / "cookie.txt")), std::string::npos) << failure;
  EXPECT_TRUE(sim_.requests().empty());
}

TEST_F(ApiSessionTest, ReadsTheCookieFileNamedAtEachOpening) {
  write_cookie_file(folder_ / "first.txt", sim::DEMO_COOKIE);
  write_cookie_file(folder_ / "second.txt", "other=2");
  set_cookie_file(folder_ / "first.txt");
  api_session(settings_);
  set_cookie_file(folder_ / "second.txt");
  failure_of_api_session();
  const auto requests = sim_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Cookie"), sim::DEMO_COOKIE);
  EXPECT_EQ(requests[1].header("Cookie"), "other=2");
}

TEST_F(ApiSessionTest, SilentLoginPageTimesOut) {
  // Not the 30 s of the real call: the client's own per-wait time-out is what is tested.
  write_cookie_file(folder_ / "cookie.txt", sim::DEMO_COOKIE);
  HikoonSession session = api_session(settings_);
  sim::Fault fault;
  fault.path = "/legal/new-issue/list";
  fault.hold = "list";  // never released: the simulator lets it go as it stops
  sim_.add_fault(fault);
  try {
    session.get("/legal/new-issue/list", {}, 300ms);
    ADD_FAILURE() << "no failure";
  } catch (const TransportError& error) {
    EXPECT_EQ(error.kind(), TransportError::Kind::kTimeout);
  }
}

TEST_F(ApiSessionTest, VerifiesTheServersCertificateAgainstTheTrustedAuthority) {
  const test::TestCerts& certs = test::test_certs();
  sim::SimOptions options;
  options.cert_file = path_to_utf8(certs.server_cert);
  options.key_file = path_to_utf8(certs.server_key);
  sim::HikoonSim tls_sim(options);
  write_cookie_file(folder_ / "cookie.txt", sim::DEMO_COOKIE);
  struct Case {
    std::string_view name;
    std::string ca_file;
    bool works;
  };
  const Case cases[] = {
      {"test authority", path_to_utf8(certs.ca_cert), true},
      {"unrelated authority", path_to_utf8(certs.other_ca_cert), false},
      {"system store", "", false},
      {"missing authority file", path_to_utf8(folder_ / "missing.pem"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings settings;
    settings.base_url = tls_sim.base_url();
    settings.ca_file = c.ca_file;
    ASSERT_TRUE(settings.base_url.starts_with("https://"));
    try {
      HikoonSession session = api_session(settings);
      EXPECT_TRUE(c.works);
      EXPECT_EQ(session.headers[1].second, sim::DEMO_CSRF_TOKEN);
    } catch (const TransportError& error) {
      EXPECT_FALSE(c.works) << error.what();
      EXPECT_EQ(error.kind(), TransportError::Kind::kTls) << error.what();
    }
  }
}

}  // namespace
}  // namespace norta
