/*
 * Checks how one singer record turns into an eleven-member value, and how a lookup by name turns
 * Hikoon's answer into a list of such values. The plain cases feed literal JSON to the conversion
 * functions and need no server. The SingerQuery cases send a real lookup to a simulator owned by
 * the fixture, which answers from its own singers or with a body set through a fault. Cases that
 * try several bodies clear the faults after each one, so every round starts with only its own
 * answer in place.
 */
#include "hikoon/artists.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "common/settings.h"
#include "sim/hikoon_sim.h"
#include "sim/sim_state.h"
#include "support/scoped_cookie_file.h"

namespace norta {
namespace {

using ::testing::ElementsAre;

// Reads the ids strictly as strings: a numeric id would throw here, so the id lists below check
// the type too.
std::vector<std::string> ids_of(const std::vector<SingerValue>& values) {
  std::vector<std::string> ids;
  for (const auto& value : values) ids.push_back(value["singer_id"].get<std::string>());
  return ids;
}

// Compares written text, not parsed objects, so member order counts: douyin_fans comes first in
// the row and last in the result. The empty singer_pic gives way to singerPic, whose object is
// copied whole; absent members become null and "extra" is dropped.
TEST(SingerValue, HasElevenMembersInOrderWithFallbacksAndCopies) {
  const Json row = Json::parse(R"({"douyin_fans": 3, "tmeSingerId": 123, "singer_pic": "",
      "singerPic": {"large": "p.jpg"}, "qq_music_homepage": null, "kugou_fans": "1万",
      "extra": true})");
  const SingerValue value = singer_value("Name", row);
  EXPECT_EQ(write_json(value),
            R"({"singer_name": "Name", "singer_id": "123", "singer_pic": {"large": "p.jpg"}, )"
            R"("qq_music_homepage": null, "wangyi_homepage": null, "douyin_homepage": null, )"
            R"("qishui_homepage": null, "kugou_homepage": null, "qq_music_fans": null, )"
            R"("kugou_fans": "1万", "douyin_fans": 3})");
}

// Zero, empty text, null and false count as missing, as in Python, and the id's text follows
// Python's str() too: 3.0 gives "3.0", true gives "True". Even an array as input yields all eleven
// members.
TEST(SingerValue, TakesIdTextFromFirstTruthyIdMember) {
  struct Case {
    std::string_view name;
    std::string_view record;
    std::string_view id;
  };
  const Case cases[] = {
      {"tme id as number", R"({"tmeSingerId": 123})", "123"},
      {"zero id falls through", R"({"singer_id": 0, "tmeSingerId": 7})", "7"},
      {"empty id falls through", R"({"singer_id": "", "tmeSingerId": "8"})", "8"},
      {"own id wins", R"({"singer_id": 5, "tmeSingerId": 7})", "5"},
      {"text kept untrimmed", R"({"singer_id": " 42 "})", " 42 "},
      {"float in repr form", R"({"singer_id": 3.0})", "3.0"},
      {"true as True", R"({"singer_id": true})", "True"},
      {"neither", R"({"singer_id": null, "tmeSingerId": false})", ""},
      {"not an object", R"([1, 2])", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(singer_value("n", Json::parse(c.record))["singer_id"], c.id) << c.name;
    EXPECT_EQ(singer_value("n", Json::parse(c.record)).size(), 11u) << c.name;
  }
}

// The name is chosen before it is trimmed: three spaces are not empty, so they win over "B" and
// then trim to nothing. Trimming also covers the ideographic space U+3000.
TEST(SingerRecordName, TakesFirstTruthyNameTrimmed) {
  struct Case {
    std::string_view name;
    std::string_view record;
    std::string_view out;
  };
  const Case cases[] = {
      {"snake case first", R"({"singer_name": " A ", "singerName": "B", "name": "C"})", "A"},
      {"blank name is chosen", R"({"singer_name": "   ", "singerName": "B"})", ""},
      {"null falls through", R"({"singer_name": null, "singerName": "B"})", "B"},
      {"last resort", R"({"name": "\u3000C\u3000"})", "C"},
      {"number in text form", R"({"name": 123})", "123"},
      {"none", R"({"id": 1})", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(singer_record_name(Json::parse(c.record)), c.out) << c.name;
  }
}

// A running simulator and a cookie file holding its demo cookie, named by HIKOON_COOKIE_FILE.
class SingerQuery : public ::testing::Test {
 protected:
  // Runs once the members exist, so the cookie file is in place before the settings are built and
  // the simulator can give its address.
  void SetUp() override {
    settings_ = build_settings();
    settings_.base_url = sim_.base_url();
  }

  // Opens a new session per lookup, so no session state carries over between calls in one test.
  std::vector<SingerValue> candidates(std::string_view name) {
    HikoonSession session = api_session(settings_);
    return hikoon_singer_candidates(session, name);
  }
  void answer_with(std::string body, bool not_json = false) {
    sim::Fault fault;
    fault.path = "/legal/new-issue/singer-query";
    if (!not_json) fault.body = std::move(body);
    fault.not_json = not_json;
    sim_.add_fault(std::move(fault));
  }

  sim::HikoonSim sim_;
  Settings settings_;
  test::ScopedCookieFile cookie_{sim::DEMO_COOKIE};
};

TEST_F(SingerQuery, AsksFirstPageOfTwentyAndKeepsSharedNamesInOrder) {
  const std::vector<SingerValue> found = candidates("林夕");
  EXPECT_THAT(ids_of(found), ElementsAre("10086", "20417"));
  EXPECT_EQ(found[1]["singer_name"], "林夕");
  EXPECT_EQ(found[1]["singer_pic"], "https://p1.music.126.net/lin-xi-2.jpg");
  EXPECT_EQ(found[0]["qq_music_fans"], 120345);

  // The singer query has to be the last request a lookup sends, or back() would return another
  // one.
  const sim::RecordedRequest query = sim_.requests().back();
  EXPECT_EQ(query.method, "GET");
  EXPECT_EQ(query.path, "/legal/new-issue/singer-query");
  EXPECT_EQ(query.target,
            "/legal/new-issue/singer-query?singerName=%E6%9E%97%E5%A4%95&page=1&size=20");
}

TEST_F(SingerQuery, FallsBackToTencentIdAndDropsRowsWithoutId) {
  EXPECT_THAT(ids_of(candidates("陈奕迅")), ElementsAre("30501"));
  EXPECT_THAT(ids_of(candidates("Tavimor Band")), ElementsAre("40777"));
  EXPECT_EQ(candidates("周深").at(0)["singer_name"], "周深");
  EXPECT_TRUE(candidates("nobody").empty());
}

TEST_F(SingerQuery, ReadsRowsFromPaginatorLayout) {
  {
    // The inner block releases the mutex before the lookup; holding it could stall a simulator
    // that needs the same state to answer.
    std::lock_guard lock(sim_.state().mutex);
    sim_.state().singers_in_paginator = true;
  }
  EXPECT_THAT(ids_of(candidates("林夕")), ElementsAre("10086", "20417"));
}

TEST_F(SingerQuery, IgnoresCodeAndStatusOfTheAnswer) {
  // With rows under both "list" and "data", "list" wins: 9 is returned, not 8.
  answer_with(R"({"code": 1, "status": 1, "message": "失败",
      "data": {"list": [{"singer_id": 9, "singer_name": "A"}], "data": [{"singer_id": 8}]}})");
  EXPECT_THAT(ids_of(candidates("A")), ElementsAre("9"));
}

TEST_F(SingerQuery, TreatsMissingOrEmptyDataAsNoRows) {
  for (const char* body : {R"({"code": 0})", R"({"data": null})", R"({"data": []})",
                           R"({"data": {"list": [], "data": null}})", R"({"data": {}})"}) {
    answer_with(body);
    EXPECT_TRUE(candidates("A").empty()) << body;
    sim_.clear_faults();
  }
}

TEST_F(SingerQuery, ReportsNonJsonAnswerWithActionAndHikoonStatus) {
  answer_with("", /*not_json=*/true);
  try {
    candidates("林夕");
    FAIL() << "expected a failure";
  } catch (const ConnectorError& error) {
    EXPECT_EQ(error.interface_name(), "艺人查询（林夕）");
    EXPECT_EQ(error.http_status(), 200);
  }
}

TEST_F(SingerQuery, FailsPlainlyOnWrongShapes) {
  // Unlike the empty layouts above, a non-object row or a container of the wrong type must throw.
  for (const char* body :
       {R"([1])", R"({"data": [1]})", R"({"data": "x"})", R"({"data": {"list": {"a": 1}}})",
        R"({"data": {"list": [1]}})", R"({"data": {"data": [{"singer_id": 1}, "x"]}})"}) {
    answer_with(body);
    try {
      candidates("A");
      // Non-fatal, unlike FAIL(), so the fault is still cleared and the remaining bodies run.
      ADD_FAILURE() << "expected a failure for " << body;
    } catch (const ConnectorError&) {
      ADD_FAILURE() << "expected a plain failure for " << body;
    } catch (const std::runtime_error& error) {
      EXPECT_THAT(error.what(), ::testing::StartsWith("艺人查询（A）")) << body;
    }
    sim_.clear_faults();
  }
}

}  // namespace
}  // namespace norta
