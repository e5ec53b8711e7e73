#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "common/settings.h"
#include "service/routes.h"
#include "sim/hikoon_sim.h"
#include "support/scoped_cookie_file.h"

namespace norta {
namespace {

using ::testing::StartsWith;

// A running simulator and a cookie file holding its demo cookie, named by HIKOON_COOKIE_FILE.
class ArtistSearchRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_ = build_settings();
    settings_.base_url = sim_.base_url();
  }

  Response get(std::string target) {
    Request request;
    request.method = "GET";
    request.target = std::move(target);
    return artist_search_route(request, *std::make_shared<RouteContext>(settings_));
  }

  sim::HikoonSim sim_;
  Settings settings_;
  test::ScopedCookieFile cookie_{sim::DEMO_COOKIE};
};

TEST_F(ArtistSearchRoute, RefusesMissingOrBlankNameWithoutAskingHikoon) {
  for (const char* target :
       {"/artist-search", "/artist-search?name=", "/artist-search?name=%20",
        "/artist-search?name=+%E3%80%80", "/artist-search?Name=A", "/artist-search?x=1;name=A"}) {
    const Response response = get(target);
    EXPECT_EQ(response.status, 400) << target;
    EXPECT_EQ(write_json(response.body), R"({"ok": false, "message": "缺少艺人名称"})") << target;
  }
  EXPECT_TRUE(sim_.requests().empty());
}

TEST_F(ArtistSearchRoute, AnswersCandidatesForTrimmedName) {
  const Response response = get("/artist-search?x=1&name=+%E6%9E%97%E5%A4%95%20&name=B");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body["ok"], true);
  EXPECT_EQ(response.body["requestedName"], "林夕");
  ASSERT_EQ(response.body["candidates"].size(), 2u);
  EXPECT_EQ(write_json(response.body["candidates"][1]),
            R"({"singer_name": "林夕", "singer_id": "20417", )"
            R"("singer_pic": "https://p1.music.126.net/lin-xi-2.jpg", "qq_music_homepage": null, )"
            R"("wangyi_homepage": "https://music.163.com/#/artist?id=20417", )"
            R"("douyin_homepage": null, "qishui_homepage": null, "kugou_homepage": null, )"
            R"("qq_music_fans": "3.2万", "kugou_fans": 5120, "douyin_fans": null})");
  EXPECT_EQ(sim_.requests().back().query("singerName"), "林夕");
}

TEST_F(ArtistSearchRoute, SkipsEmptyValuesAndAnswersEmptyCandidateList) {
  const Response response = get("/artist-search?name=&name=nobody");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(write_json(response.body),
            R"({"ok": true, "requestedName": "nobody", "candidates": []})");
}

TEST_F(ArtistSearchRoute, AnswersNonJsonHikoonReplyWithItsOwnStatusAndNoErrorMember) {
  sim::Fault fault;
  fault.path = "/legal/new-issue/singer-query";
  fault.not_json = true;
  sim_.add_fault(fault);
  const Response response = get("/artist-search?name=%E6%9E%97%E5%A4%95");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body["ok"], false);
  EXPECT_THAT(response.body["message"].get<std::string>(),
              StartsWith("艺人查询（林夕） 失败（HTTP 200）："));
  EXPECT_EQ(response.body.size(), 2u);
}

TEST_F(ArtistSearchRoute, UsesRouteDefaultsForPlainFailures) {
  std::filesystem::remove(cookie_.path());
  const Response no_cookie = get("/artist-search?name=A");
  EXPECT_EQ(no_cookie.status, 503);
  EXPECT_THAT(no_cookie.body["message"].get<std::string>(),
              StartsWith("GET /artist-search 失败（HTTP 503）："));
  EXPECT_EQ(no_cookie.body.size(), 2u);

  std::ofstream(cookie_.path(), std::ios::binary) << sim::DEMO_COOKIE;
  sim::Fault fault;
  fault.path = "/legal/new-issue/singer-query";
  fault.body = R"({"code": 0, "data": {"list": "oops"}})";
  sim_.add_fault(fault);
  const Response bad_rows = get("/artist-search?name=A");
  EXPECT_EQ(bad_rows.status, 503);
  EXPECT_THAT(bad_rows.body["message"].get<std::string>(),
              StartsWith("GET /artist-search 失败（HTTP 503）：艺人查询（A）"));
}

}  // namespace
}  // namespace norta
