/*
 * Tests the check of a saved draft at two levels. The first group patches one known good draft and
 * compares the complete list of problem texts that acceptance_problems returns. The second group
 * runs accept_draft against scripted HTTP answers: it reads the draft detail, checks it, and then
 * looks for the album id in a list searched by song name. The same good draft and expectations
 * serve both groups, so a change to either one shifts the base of nearly every case.
 */
#include "drafts/acceptance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "support/fake_http_client.h"
#include "support/scoped_cookie_file.h"

namespace norta {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Problems = std::vector<std::string>;

// Two songs read back exactly as the release below asks.
Json good_draft() {
  // The songs differ in form on purpose. B has `false` where A has 0 and `3.0` where A has 3, and
  // both must pass. Only A carries the pay pattern, accompaniment, contract file, map id, lyric
  // right and planner, because those are checked on the first song alone; B passes without them.
  return Json::parse(R"({
    "album": {"album_type": "ep", "brand_id": 3624710, "brand_show_name": "Tavimor",
              "language": 3},
    "songList": [
      {"name": "A", "version_note": "Live", "pay_pattern": 3, "has_accom": 0,
       "contract_files_id": "14", "contract_complete": 0, "contract_remark": null,
       "origins": {"lyrics_right": 0}, "planer": ["Oskuro"], "language": 3,
       "recording": {"copyright_map_id": 14, "original_copyright_name": "Tavimor"},
       "lyrics": {"original_copyright_name": "Tavimor"},
       "composing": {"original_copyright_name": "Tavimor"}},
      {"name": "B", "version_note": null, "contract_complete": false, "language": 3.0,
       "recording": {"original_copyright_name": "Tavimor"},
       "lyrics": {"original_copyright_name": "Tavimor"},
       "composing": {"original_copyright_name": "Tavimor"}}]})");
}

DraftExpectations release() {
  DraftExpectations expected;
  expected.album_id = 123;
  // These names give both the expected song count and the expected titles. The first yields A with
  // version Live; the second loses `-02` and `-Singer` and yields B with no version, which matches
  // B's null version_note.
  expected.audio_names = {"A（Live）.wav", "B-Singer-02.wav"};
  expected.artist = "Singer";
  expected.song_name = "A";
  expected.brand = "Tavimor";
  expected.language = 3;
  return expected;
}

// `patch` is a JSON Patch applied to the good draft.
Problems problems_of(std::string_view patch, const DraftExpectations& expected = release()) {
  // patch() returns a changed copy. A `replace` or `remove` whose path is absent from the good
  // draft throws, so a case cannot quietly test nothing after the draft's layout changes.
  return acceptance_problems(good_draft().patch(Json::parse(patch)), expected);
}

// Each case compares the full list, so it proves that the intended check fires and also that the
// others stay silent.
TEST(AcceptanceProblems, EachCheckFailsWithItsOwnText) {
  struct Case {
    std::string_view name;
    std::string_view patch;
    Problems problems;
  };
  // Values print in Python style: a missing or null one as None, true as True, a list as
  // `['Oskuro', 'X']`. Numbers compare by value, so brand id 3624710.0 passes, while the text
  // "3624710" fails even though its message looks the same as the right id. One patch can fail two
  // checks: without `recording`, the map id is gone and so is the first owner name. Problems come
  // in the order of the checks, not of the patch operations, as the last case shows.
  const Case cases[] = {
      {"as asked", "[]", {}},
      {"one song short", R"([{"op": "remove", "path": "/songList/1"}])", {"歌曲数=1，预期=2"}},
      {"album type",
       R"([{"op": "replace", "path": "/album/album_type", "value": "single"}])",
       {"专辑类型=single"}},
      {"pay pattern",
       R"([{"op": "replace", "path": "/songList/0/pay_pattern", "value": 2}])",
       {"付费模式=2"}},
      {"accompaniment",
       R"([{"op": "remove", "path": "/songList/0/has_accom"}])",
       {"发行伴奏=None"}},
      {"contract dropped",
       R"([{"op": "replace", "path": "/songList/0/contract_files_id",
                                "value": ""}])",
       {"上游版权合同未回读"}},
      {"contract complete",
       R"([{"op": "replace", "path": "/songList/0/contract_complete", "value": true},
           {"op": "remove", "path": "/songList/1/contract_complete"}])",
       {"合同是否齐全未设为否：第1首=True；第2首=None"}},
      {"remark written",
       R"([{"op": "replace", "path": "/songList/0/contract_remark",
                              "value": "x"}])",
       {"备注未写入（=x）"}},
      {"map id dropped",
       R"([{"op": "replace", "path": "/songList/0/recording/copyright_map_id",
                              "value": 0}])",
       {"脱敏合同未回读"}},
      {"no recording",
       R"([{"op": "remove", "path": "/songList/0/recording"}])",
       {"脱敏合同未回读", "原始版权公司未同步：第1首/recording=None"}},
      {"lyric right",
       R"([{"op": "replace", "path": "/songList/0/origins/lyrics_right",
                           "value": 2}])",
       {"词著作权=2"}},
      {"no origins", R"([{"op": "remove", "path": "/songList/0/origins"}])", {"词著作权=None"}},
      {"planner null",
       R"([{"op": "replace", "path": "/songList/0/planer", "value": null}])",
       {"策划=None"}},
      {"planner extra name",
       R"([{"op": "add", "path": "/songList/0/planer/-", "value": "X"}])",
       {"策划=['Oskuro', 'X']"}},
      {"planner as text",
       R"([{"op": "replace", "path": "/songList/0/planer",
                               "value": "Oskuro"}])",
       {"策划=Oskuro"}},
      {"brand id as text",
       R"([{"op": "replace", "path": "/album/brand_id",
                                "value": "3624710"}])",
       {"发行口=3624710"}},
      {"brand id as float",
       R"([{"op": "replace", "path": "/album/brand_id",
                                 "value": 3624710.0}])",
       {}},
      {"visible brand",
       R"([{"op": "replace", "path": "/album/brand_show_name", "value": "X"}])",
       {"外显厂牌=X，预期=Tavimor"}},
      {"owner names",
       R"([{"op": "remove", "path": "/songList/1/lyrics/original_copyright_name"},
                          {"op": "replace", "path": "/songList/0/composing", "value": {}},
                          {"op": "replace",
                           "path": "/songList/1/recording/original_copyright_name",
                           "value": "Y"}])",
       {"原始版权公司未同步：第1首/composing=None；第2首/recording=Y；第2首/lyrics=None"}},
      {"album language",
       R"([{"op": "replace", "path": "/album/language", "value": 9}])",
       {"专辑语言=9，预期=3"}},
      {"song languages",
       R"([{"op": "replace", "path": "/songList/0/language", "value": "3"},
                             {"op": "replace", "path": "/songList/1/language", "value": 9}])",
       {"歌曲语言未同步=3,9，预期=3"}},
      {"titles and versions",
       R"([{"op": "replace", "path": "/songList/0/version_note", "value": ""},
           {"op": "replace", "path": "/songList/1/name", "value": "C"},
           {"op": "replace", "path": "/songList/1/version_note", "value": 0}])",
       {"歌曲名/版本错配：第1首=A（），预期=A（Live）；第2首=C（），预期=B（）"}},
      {"an empty list is a version",
       R"([{"op": "replace", "path": "/songList/1/version_note", "value": []}])",
       {"歌曲名/版本错配：第2首=B（[]），预期=B（）"}},
      {"several in table order",
       R"([{"op": "replace", "path": "/album/brand_id", "value": null},
           {"op": "replace", "path": "/songList/0/pay_pattern", "value": 3.5},
           {"op": "replace", "path": "/album/album_type", "value": "album"}])",
       {"专辑类型=album", "付费模式=3.5", "发行口=None"}},
  };
  for (const auto& c : cases) EXPECT_EQ(problems_of(c.patch), c.problems) << c.name;
}

TEST(AcceptanceProblems, WithoutSongsOnlyTheAlwaysChecksRun) {
  // An empty, null or absent list counts as zero songs. The checks that read a song are then
  // skipped and one text about the empty list stands for them; the album checks still run and pass
  // here.
  const Problems expected = {"歌曲数=0，预期=2", "歌曲列表为空"};
  for (const std::string_view patch : {R"([{"op": "replace", "path": "/songList", "value": []}])",
                                       R"([{"op": "replace", "path": "/songList", "value": null}])",
                                       R"([{"op": "remove", "path": "/songList"}])"}) {
    EXPECT_EQ(problems_of(patch), expected) << patch;
  }
  // An absent album reads as one with no members, so each album check reports None. An album that
  // is present but null throws instead.
  EXPECT_EQ(acceptance_problems(Json::object(), release()),
            (Problems{"歌曲数=0，预期=2", "专辑类型=None", "歌曲列表为空", "发行口=None",
                      "外显厂牌=None，预期=Tavimor", "专辑语言=None，预期=3"}));
}

TEST(AcceptanceProblems, ComparesTheRemarkWithEmptyValuesAsEmptyText) {
  struct Case {
    std::string_view read;
    std::string_view field;
    bool passes;
  };
  // null, "", false and 0.0 count as empty text, but an empty list or object does not. No trimming
  // or conversion takes place: "x " differs from "x", and the number 5 differs from the field text
  // "5".
  const Case cases[] = {{"null", "", true},      {R"("")", "", true},   {"false", "", true},
                        {R"("x ")", "x", false}, {R"("x")", "x", true}, {"null", "x", false},
                        {"5", "5", false},       {"0.0", "", true},     {"[]", "", false},
                        {"{}", "", false}};
  for (const auto& c : cases) {
    DraftExpectations expected = release();
    expected.issue_remark = std::string(c.field);
    // `read` is spliced in as raw JSON, so text values in the table carry their own quotes.
    const std::string patch =
        R"([{"op": "replace", "path": "/songList/0/contract_remark", "value": )" +
        std::string(c.read) + "}]";
    EXPECT_EQ(problems_of(patch, expected).empty(), c.passes) << c.read << " vs " << c.field;
  }
}

TEST(AcceptanceProblems, ClaimedLyricRightAndFewerSongsThanFiles) {
  DraftExpectations expected = release();
  // Claiming the lyric right turns the check round: the 0 that passes in the other cases is now
  // the problem.
  expected.vocal_lyrics = true;
  // A third file without a song changes the count only. Titles are compared for songs that exist,
  // so no title problem is added.
  expected.audio_names.push_back("C.wav");
  EXPECT_EQ(problems_of("[]", expected), (Problems{"歌曲数=2，预期=3", "词著作权=0"}));
}

TEST(AcceptanceProblems, StopsWhereAMemberReadIntoIsNotAnObject) {
  // Members that are present with the wrong type stop the whole check with an exception, unlike
  // absent ones, which read as None. The second song is covered too, because its `composing` is
  // read for the owner name. A song list given as an object also throws rather than counting as
  // empty.
  const std::string_view patches[] = {
      R"([{"op": "replace", "path": "/album", "value": null}])",
      R"([{"op": "replace", "path": "/songList/1", "value": null}])",
      R"([{"op": "replace", "path": "/songList/0/origins", "value": null}])",
      R"([{"op": "replace", "path": "/songList/0/recording", "value": "x"}])",
      R"([{"op": "replace", "path": "/songList/1/composing", "value": []}])",
      R"([{"op": "replace", "path": "/songList", "value": {"0": {}}}])",
  };
  for (const std::string_view patch : patches) {
    try {
      problems_of(patch);
      // Reached only when nothing was thrown; ADD_FAILURE records the failure and lets the
      // remaining patches run.
      ADD_FAILURE() << patch << ": problems collected";
    } catch (const Json::type_error& error) {
      EXPECT_THAT(error.what(), HasSubstr("type must be")) << patch;
    }
  }
  // A further song's origins are never read.
  EXPECT_EQ(problems_of(R"([{"op": "add", "path": "/songList/1/origins", "value": 1}])"),
            Problems{});
}

// accept_draft against a scripted Hikoon.
class AcceptDraft : public ::testing::Test {
 protected:
  test::ScopedCookieFile cookie_{"a=b"};
  // GoogleTest builds a new fixture for each test, so the recorded requests start empty every
  // time.
  test::FakeHttp hikoon_;

  // The table tests call this once per case on one fixture, so the answers set last must be the
  // ones served.
  void answer(std::string detail, std::string list) {
    hikoon_.on("GET", "/legal/new-issue/detail", test::FakeHttp::json(std::move(detail)));
    hikoon_.on("GET", "/legal/new-issue/list", test::FakeHttp::json(std::move(list)));
  }
  // A new session is made for each call, so no case inherits session state from the one before.
  void accept(const DraftExpectations& expected = release()) {
    HikoonSession session = api_session(hikoon_.settings(), hikoon_.factory());
    accept_draft(session, expected);
  }
};

// Wraps a draft as a successful answer: code 0 with the draft under `data`.
std::string accepted(const Json& draft) { return write_json({{"code", 0}, {"data", draft}}); }

TEST_F(AcceptDraft, ReadsTheDraftThenFindsItInTheExactKeywordList) {
  // The row holds the id as text while release() has the number 123, so this also proves that a
  // listed id matches in either form.
  answer(accepted(good_draft()), R"({"data": {"list": [{"id": 9}, {"id": "123"}]}})");
  EXPECT_NO_THROW(accept());

  const std::vector<HttpRequest> requests = hikoon_.requests();
  // One request goes out before the two reads under test. The assertion guards the indexing that
  // follows.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(test::path_of(requests[1].url), "/legal/new-issue/detail");
  EXPECT_EQ(test::query_of(requests[1].url),
            (std::vector<std::pair<std::string, std::string>>{{"id", "123"}, {"scene", "all"}}));
  EXPECT_EQ(test::path_of(requests[2].url), "/legal/new-issue/list");
  EXPECT_EQ(test::query_of(requests[2].url),
            (std::vector<std::pair<std::string, std::string>>{{"scene", "manage"},
                                                              {"load", "album"},
                                                              {"tab", "apply"},
                                                              {"state", "1"},
                                                              {"page", "1"},
                                                              {"limit", "100"},
                                                              {"keyword", "A"},
                                                              {"match_type", "exact"}}));
  // Starts at 1 to leave out the request that comes before the detail read; both reads must carry
  // the 30 second limit.
  for (std::size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].timeout, std::chrono::seconds(30));
  }
}

TEST_F(AcceptDraft, FailsWithPlainFailureTexts) {
  // An answer with the draft's members at its top level. `status` 0 marks success in place of
  // `code`, and the empty `data` holds no draft, so the answer itself is taken as the draft.
  Json whole = good_draft();
  whole["status"] = 0;
  whole["data"] = Json::array();
  // Two faults, one in a song and one in the album, show that a single failure text joins all
  // problems with `；`.
  Json problem = good_draft();
  problem["songList"][0]["pay_pattern"] = 1;
  problem["album"]["language"] = 9;
  struct Case {
    std::string_view name;
    std::string detail;
    std::string list;
    std::string_view failure;  // empty: accepted
  };
  // Cases with `{}` as the list fail on the detail answer before the list matters. Listed ids must
  // match exactly: 1234 and "124" are other albums, and 123.0 is not accepted for 123, though a
  // brand id may be a float. A null list or absent `data` means that nothing was found, whereas
  // other wrong types name the malformed part.
  const Case cases[] = {
      {"refused", R"({"code": 1, "message": "无权限"})", "{}",
       "草稿详情验收失败：无权限（album_id=123）"},
      {"refused without message", R"({"code": 1, "status": 1, "message": ""})", "{}",
       "草稿详情验收失败：未知错误（album_id=123）"},
      {"not an object", "[1]", "{}", "草稿详情验收失败：未知错误（album_id=123）"},
      {"problems", accepted(problem), "{}",
       "授权信息回读验收失败（album_id=123）：付费模式=1；专辑语言=9，预期=3"},
      {"whole answer as the draft", write_json(whole), R"({"data": {"list": [{"id": 123}]}})", ""},
      {"other ids listed", accepted(good_draft()),
       R"({"data": {"list": [{"id": 1234}, {"id": "124"}, {"id": 123.0}, {}]}})",
       "草稿未出现在待提交列表（album_id=123）"},
      // A list answer of the wrong shape fails with its cause, not as "not listed".
      {"list answer not an object", accepted(good_draft()), "[1]",
       "Hikoon /legal/new-issue/list的回答不是 JSON 对象"},
      {"data not an object", accepted(good_draft()), R"({"data": []})",
       "Hikoon /legal/new-issue/list的 data 不是 JSON 对象"},
      {"list not an array", accepted(good_draft()), R"({"data": {"list": {"id": 123}}})",
       "Hikoon /legal/new-issue/list的草稿列表不是数组"},
      {"a row not an object", accepted(good_draft()), R"({"data": {"list": [{"id": 123}, 123]}})",
       "Hikoon /legal/new-issue/list的草稿记录不是 JSON 对象"},
      {"list null", accepted(good_draft()), R"({"data": {"list": null}})",
       "草稿未出现在待提交列表（album_id=123）"},
      {"no data", accepted(good_draft()), R"({"code": 0})",
       "草稿未出现在待提交列表（album_id=123）"},
  };
  for (const auto& c : cases) {
    answer(c.detail, c.list);
    try {
      accept();
      // Only a case with an empty failure text may get this far without an exception.
      EXPECT_EQ(c.failure, "") << c.name;
    } catch (const ConnectorError& error) {
      // This handler comes first so that a ConnectorError fails the case whatever its text; these
      // failures must be plain runtime errors.
      ADD_FAILURE() << c.name << ": ConnectorError " << error.what();
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), c.failure) << c.name;
    }
  }
}

TEST_F(AcceptDraft, ReportsANonJsonAnswerAsTheReadsConnectorError) {
  struct Case {
    std::string detail;
    std::string list;
    std::string_view interface_name;
  };
  // The second case gives a good draft so that the run gets as far as the list, whose empty body
  // is not JSON either.
  const Case cases[] = {
      {"<html></html>", "{}", "Hikoon /legal/new-issue/detail"},
      {accepted(good_draft()), "", "Hikoon /legal/new-issue/list"},
  };
  for (const auto& c : cases) {
    answer(c.detail, c.list);
    try {
      accept();
      ADD_FAILURE() << c.interface_name << ": accepted";
    } catch (const ConnectorError& error) {
      // The interface name tells which of the two reads failed. The status stays 200 because the
      // HTTP exchange itself succeeded and only the body was unreadable.
      EXPECT_EQ(error.interface_name(), c.interface_name);
      EXPECT_EQ(error.http_status(), 200);
    }
  }
}

TEST_F(AcceptDraft, MatchesATextAlbumIdAgainstANumberRow) {
  answer(accepted(good_draft()), R"({"data": {"list": [{"id": 123}]}})");
  // album_id takes a number or a text, and either form has to find the row.
  DraftExpectations expected = release();
  expected.album_id = "123";
  EXPECT_NO_THROW(accept(expected));
}

}  // namespace
}  // namespace norta
