/*
 * Checks the simulator's login page and draft list at the level of single HTTP requests: which
 * headers and query parameters they demand, and how they refuse. The refusals come in two forms. A
 * malformed request gets HTTP 400, while a wrong cookie or token on the list gets HTTP 200 with
 * code 401 in the JSON body. Tests start from a header set that is accepted and change one thing,
 * so a refusal can be put down to that change.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "common/json.h"
#include "sim/hikoon_sim.h"
#include "sim/sim_state.h"
#include "sim_client.h"

namespace norta::sim {
namespace {

using test::fetch;
using test::Headers;
using test::standard_headers;
using ::testing::HasSubstr;
using ::testing::Not;

// The complete tag as the page must contain it, so a change in attribute order or quoting fails
// the test too.
const std::string kCsrfTag =
    std::string("<meta name=\"csrf-token\" content=\"") + DEMO_CSRF_TOKEN + "\">";
using test::kListTarget;

// Replaces a header, or removes it when `value` is empty. Every header of that name is erased
// first, so none is sent twice; the name is compared with its case.
Headers with(Headers headers, const std::string& name, std::optional<std::string> value) {
  std::erase_if(headers, [&](const auto& header) { return header.first == name; });
  if (value) headers.emplace_back(name, *value);
  return headers;
}

TEST(HikoonSimLoginPage, CarriesCsrfTokenOnlyForTheDemoCookie) {
  HikoonSim sim;
  const auto logged_in = fetch(sim.port(), "GET", "/legal/index",
                               {{"Cookie", DEMO_COOKIE}, {"User-Agent", "Mozilla/5.0"}});
  EXPECT_EQ(logged_in.status, 200);
  EXPECT_THAT(logged_in.body, HasSubstr(kCsrfTag));
  EXPECT_THAT(*logged_in.header("Content-Type"), HasSubstr("text/html"));

  // Without the right login the page still answers 200. The missing tag is the one sign checked
  // here, so a client can't go by the status.
  for (const Headers& headers :
       {Headers{{"Cookie", "hikoon_session=other"}, {"User-Agent", "Mozilla/5.0"}},
        Headers{{"User-Agent", "Mozilla/5.0"}}}) {
    const auto page = fetch(sim.port(), "GET", "/legal/index", headers);
    EXPECT_EQ(page.status, 200);
    EXPECT_THAT(page.body, Not(HasSubstr("csrf-token")));
  }
}

TEST(HikoonSimLoginPage, RejectsWrongUserAgentOrAnEarlyToken) {
  HikoonSim sim;
  // The cookie is right in both requests. The first lacks the user agent; the second sends the
  // token to the page that is supposed to hand it out.
  EXPECT_EQ(fetch(sim.port(), "GET", "/legal/index", {{"Cookie", DEMO_COOKIE}}).status, 400);
  EXPECT_EQ(fetch(sim.port(), "GET", "/legal/index",
                  {{"Cookie", DEMO_COOKIE},
                   {"User-Agent", "Mozilla/5.0"},
                   {"X-CSRF-TOKEN", DEMO_CSRF_TOKEN}})
                .status,
            400);
}

TEST(HikoonSimLoginPage, ServesReplacedHtmlAndSetCookie) {
  HikoonSim sim;
  // The page is sent exactly as given, here with the two attributes in the other order from the
  // built-in tag.
  sim.set_login_page("<meta content=\"x\" name=\"csrf-token\">");
  sim.add_login_set_cookie("hikoon_session=rotated; Path=/");
  const auto page = fetch(sim.port(), "GET", "/legal/index",
                          {{"Cookie", DEMO_COOKIE}, {"User-Agent", "Mozilla/5.0"}});
  EXPECT_EQ(page.body, "<meta content=\"x\" name=\"csrf-token\">");
  EXPECT_EQ(page.header("Set-Cookie"), "hikoon_session=rotated; Path=/");
}

TEST(HikoonSimDraftList, AnswersEmptyListForTheStandardHeaderSet) {
  HikoonSim sim;
  const auto reply = fetch(sim.port(), "GET", kListTarget, standard_headers(sim));
  EXPECT_EQ(reply.status, 200);
  // An empty list is an empty array with total 0, not null.
  EXPECT_EQ(reply.body,
            R"({"code": 0, "status": 0, "message": "ok", "data": {"list": [], "total": 0}})");
}

TEST(HikoonSimDraftList, RejectsEachWrongHeaderWithHttp400) {
  HikoonSim sim;
  struct Case {
    std::string header;
    std::optional<std::string> value;
  };
  // Each header is tried once absent and once with a wrong value. The wrong referer is on the
  // simulator's own address, so the path counts as well as the host.
  const Case cases[] = {
      {"Accept", std::nullopt},       {"Accept", "*/*"},
      {"Content-Type", std::nullopt}, {"Content-Type", "application/x-www-form-urlencoded"},
      {"Referer", std::nullopt},      {"Referer", sim.base_url() + "/vue/index.html"},
      {"User-Agent", std::nullopt},   {"User-Agent", "curl/7.88.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header + " = " + c.value.value_or("(absent)"));
    const auto reply =
        fetch(sim.port(), "GET", kListTarget, with(standard_headers(sim), c.header, c.value));
    EXPECT_EQ(reply.status, 400);
    // The reply has to name the header at fault, so a 400 for some other reason does not pass.
    EXPECT_THAT(reply.body, HasSubstr(c.header));
  }
}

TEST(HikoonSimDraftList, RefusesWrongLoginWithEnvelope) {
  HikoonSim sim;
  struct Case {
    std::string header;
    std::optional<std::string> value;
  };
  // Absent and wrong values get the same answer, for the cookie and the token alike.
  const Case cases[] = {
      {"Cookie", std::nullopt},
      {"Cookie", "hikoon_session=expired"},
      {"X-CSRF-TOKEN", std::nullopt},
      {"X-CSRF-TOKEN", "stale-token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header + " = " + c.value.value_or("(absent)"));
    const auto reply =
        fetch(sim.port(), "GET", kListTarget, with(standard_headers(sim), c.header, c.value));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"code": 401, "status": 401, "message": "登录已失效", "data": null})");
  }
}

TEST(HikoonSimDraftList, RejectsMissingQueryParameters) {
  HikoonSim sim;
  // The first four targets each leave out one of "scene", "load", "tab" and "state". The last has
  // all four but a limit that is not a number.
  for (const std::string target :
       {"/legal/new-issue/list?load=album&tab=apply&state=1",
        "/legal/new-issue/list?scene=manage&tab=apply&state=1",
        "/legal/new-issue/list?scene=manage&load=album&state=1",
        "/legal/new-issue/list?scene=manage&load=album&tab=apply",
        "/legal/new-issue/list?scene=manage&load=album&tab=apply&state=1&limit=zero"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(fetch(sim.port(), "GET", target, standard_headers(sim)).status, 400);
  }
}

TEST(HikoonSimDraftList, PagesAndFiltersByExactKeyword) {
  HikoonSim sim;
  {
    // The lock lasts for this block alone. A request sent while the test still held the mutex
    // could wait on it without end if answering needs the state.
    std::lock_guard lock(sim.state().mutex);
    for (int id = 1; id <= 5; ++id) {
      // Four rows hold the plain song name; row 4 holds a longer one that contains it.
      sim.state().drafts.push_back(
          Json{{"id", id}, {"songs", Json::array({id == 4 ? "夜曲 live" : "夜曲"})}});
    }
  }
  const std::string base = "/legal/new-issue/list?scene=manage&load=album&tab=apply&state=1";
  auto data_of = [&](const std::string& query) {
    return parse_json(fetch(sim.port(), "GET", base + query, standard_headers(sim)).body)["data"];
  };
  // Page 2 with a limit of 2 skips rows 1 and 2 and returns 3 and 4. The total counts all five
  // rows, not the two on the page.
  const Json second_page = data_of("&page=2&limit=2");
  EXPECT_EQ(
      write_json(second_page),
      R"({"list": [{"id": 3, "songs": ["夜曲"]}, {"id": 4, "songs": ["夜曲 live"]}], "total": 5})");
  // The encoded keyword is the plain song name. An exact match leaves out row 4, whose name merely
  // starts with it, so 4 of 5 remain.
  const Json exact = data_of("&page=1&limit=100&keyword=%E5%A4%9C%E6%9B%B2&match_type=exact");
  EXPECT_EQ(exact["total"], 4);
  // Without "match_type" a part of the name is enough, so "live" finds row 4.
  const Json partial = data_of("&page=1&limit=100&keyword=live");
  EXPECT_EQ(write_json(partial["list"]), R"([{"id": 4, "songs": ["夜曲 live"]}])");
}

}  // namespace
}  // namespace norta::sim
