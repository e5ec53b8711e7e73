/*
 * Pins down the JSON body sent to create a draft and the search for an existing draft to use as
 * its template. The payload tests feed one shared release, set of file ids and singer into
 * create_payload_from_template, then compare either the full serialized text or chosen members.
 * The search tests script the list and detail answers of a fake HTTP client, run
 * load_create_template through a session, and judge it by the returned template and by the detail
 * ids requested, in order. Many comparisons are made on serialized text or key lists, so the order
 * of members counts as well as their values.
 */
#include "drafts/first_step_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "support/fake_http_client.h"
#include "support/scoped_cookie_file.h"

namespace norta {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// The baseline that the cases below change one field at a time. It leaves album_name and lyricist
// unset, so the expected body takes the album name from the song ("Song") and the lyricists from
// the artist, where the full-width comma splits "A，B" into "A" and "B". The subtitle comes out as
// the song's version_note, and languages "9,3" yields language 3.
DraftFields release_fields() {
  DraftFields fields;
  fields.song_name = "Song";
  fields.artist = "A，B";
  fields.subtitle = "Live";
  fields.composer = "C";
  fields.languages = "9,3";
  return fields;
}

// Four different numbers, so that an id put in the wrong member shows up: 11 becomes
// audio_file_id, 12 cover_map_id, 13 txt_file_id, and 14 contract_files_id, which is written as
// the text "14".
const MaterialIds kIds{.audio = 11, .cover = 12, .lyrics = 13, .contract = 14};

// The id is given as a number on purpose: the expected body carries it as the text "7".
SingerValue singer() { return singer_value("A", Json::parse(R"({"singer_id": 7})")); }

// Returns the keys in iteration order. The ElementsAre checks on the result depend on Json keeping
// the order in which members were inserted instead of sorting them.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST(CreatePayload, OverTheBuiltInModelIsExactlyThisBody) {
  const Json body =
      create_payload_from_template(fallback_create_template(), release_fields(), kIds, singer());
  // The same singer record is expected twice, once in the album and once in the song.
  const std::string singer_text =
      R"({"singer_name": "A", "singer_id": "7", "singer_pic": "", "qq_music_homepage": null, )"
      R"("wangyi_homepage": null, "douyin_homepage": null, "qishui_homepage": null, )"
      R"("kugou_homepage": null, "qq_music_fans": null, "kugou_fans": null, "douyin_fans": null})";
  // The recording, lyrics and composing blocks differ only in auth_form, auth_relationship,
  // rights_flag, id and type. Their common text is cut into three pieces around those members, so
  // a change to a shared member is made once here.
  const std::string block_base =
      R"("copyright_start_time": null, "copyright_end_time": "2027-12-31", "auth_area": 0, )";
  const std::string block_rest =
      R"("first_period_day": null, "exclusive_rights_protection": null, )"
      R"("first_rights_protection": null, "lyrics_share": null, )";
  const std::string block_end =
      R"("copyright_map_id": null, "copyright_mate_id": null, "can_cover": 2, )"
      R"("can_cover_conditions": null, "original_copyright_name": "Tavimor", )";
  // The second half of each song block shows what stays from the built-in model, such as the ids
  // 576060 and 1729200 to 1729202. Credits without a value, like arranger and producer, are empty
  // arrays and not null.
  const std::string expected =
      R"({"album": {"album_name": "Song", "subject_no": "KQDWRT", "brand_id": 3624710, )"
      R"("singer": "A，B", "album_type": "single", "status": "DRAFT", "album_area": 1, )"
      R"("language": 3, "cover_map_id": 12, "brand_show_name": "Tavimor", "issued_time": null, )"
      R"("online_time": null, "issue_remark": null, "from": "legal", )"
      R"("introduction": "新歌上线，欢迎收听", "first_genre": 2, "second_genre": 226, )"
      R"("stamper": null, "tme_singers": [)" +
      singer_text +
      R"(]}, "songList": [{"subject_no": "KQDWRT", "name": "Song", "project_id": null, )"
      R"("subtitle": null, "version": 1, "version_note": "Live", "language": 3, )"
      R"("issued_time": null, "online_time": null, "first_genre": 2, "second_genre": 226, )"
      R"("status": "DRAFT", "singer": "A，B", "batch_no": null, "pay_pattern": 3, "ad_flag": 1, )"
      R"("has_accom": 0, "is_ai": 0, "issue_other_plats": null, "accom_version_note": "", )"
      R"("stamper": null, "brand_id": null, "need_fans": 0, "lyric_type": 1, )"
      R"("accom_lyric_sync": 1, "audio_file_id": 11, "txt_file_id": 13, "lyric_file_id": null, )"
      R"("lyric_accom_file_id": null, "lyric_trans_file": null, "lyric_trans_accom_file": null, )"
      R"("accom_audio_file_id": null, "accom_no_file_id": null, "contract_files_id": "14", )"
      R"("contract_complete": 0, "contract_remark": null, "lyricist": ["A", "B"], )"
      R"("composer": ["C"], "arranger": [], "producer": [], "planer": [], "tme_singers": [)" +
      singer_text +
      R"(], "origins": {"id": 576060, "issue_song_id": 20831124, "lyrics_right": 0, )"
      R"("lyrics_right_date": null, "lyrics_right_type": 0, "lyrics_right_rate": 0, )"
      R"("tune_right": 2, "tune_right_date": null, "tune_right_type": 1, "tune_right_rate": 100, )"
      R"("performer_right": 2, "performer_right_date": null, "performer_right_type": 1, )"
      R"("performer_right_rate": 100, "tape_right": 2, "tape_right_date": null, )"
      R"("tape_right_type": 1, "tape_right_rate": 100}, )"
      R"("recording": {)" +
      block_base + R"("auth_form": 1, "auth_relationship": 1, )" + block_rest +
      R"("rights_flag": 1, )" + block_end +
      R"("id": 1729200, "issue_song_id": 20831124, "type": 1}, "lyrics": {)" + block_base +
      R"("auth_form": null, "auth_relationship": null, )" + block_rest +
      R"("rights_flag": null, )" + block_end +
      R"("id": 1729201, "issue_song_id": 20831124, "type": 2}, "composing": {)" + block_base +
      R"("auth_form": null, "auth_relationship": null, )" + block_rest +
      R"("rights_flag": null, )" + block_end +
      R"("id": 1729202, "issue_song_id": 20831124, "type": 3}, "platforms": []}], )"
      R"("groupList": [], "from": "legal", "draft": 1, "is_manager": 1, "tag": "manage", )"
      R"("scene": "all", "songs_del": [], "singer_sources": []})";
  // Comparing text instead of Json values also fixes the member order and the way numbers and
  // nulls are written.
  EXPECT_EQ(write_json(body), expected);
}

TEST(FallbackCreateTemplate, EveryCallIsANewIndependentValue) {
  Json first = fallback_create_template();
  const Json second = fallback_create_template();
  // The edits reach into nested objects and an array, so a template whose inner parts were shared
  // between calls would be caught, not just one with a shared top level.
  first["songList"][0]["recording"]["id"] = 1;
  first["songList"][0]["origins"]["tune_right"] = 0;
  first["album"]["tme_singers"].push_back("x");
  // A third call made after the edits must still equal the second value. If the edits leaked into
  // some common state, this comparison would break.
  EXPECT_EQ(second, fallback_create_template());
  EXPECT_NE(first, second);
  // The bare template has three members. The others in the full body, from "from" to
  // "singer_sources", are added by create_payload_from_template.
  EXPECT_THAT(keys_of(second), ElementsAre("album", "songList", "groupList"));
}

TEST(CreatePayload, CutsTheTemplateToItsFirstSongAndKeepsUnknownMembersInPlace) {
  // The model mixes members the builder does not know ("custom", "zeta", "mystery", "last") with
  // ones it has to remove, and has three songs and a non-empty groupList, so that keeping,
  // dropping and cutting are tested together.
  const Json model = Json::parse(R"({
    "album": {"id": 1, "custom": "keep", "album_name": "old", "cover": {"url": "c"},
              "user": {"id": 2}, "subject": 3, "zeta": [1]},
    "songList": [
      {"id": 9, "mystery": true, "name": "first", "user_id": 4, "issue_song_id": 20,
       "accom_song": {}, "origins": {"id": 5, "issue_song_id": 20},
       "recording": {"id": 6, "issue_song_id": 20, "original_copyright_name": "Old"},
       "lyrics": {}, "composing": {"x": 1}},
      {"name": "second"}, {"name": "third"}],
    "groupList": [{"g": 1}],
    "last": "kept"})");
  // Kept to show that building the body leaves the caller's template unchanged.
  const Json copy = model;
  const Json body = create_payload_from_template(model, release_fields(), kIds, singer());

  EXPECT_EQ(model, copy);
  // "last" keeps its place after groupList, and the members the model lacked are appended behind
  // it.
  EXPECT_THAT(keys_of(body),
              ElementsAre("album", "songList", "groupList", "last", "from", "draft", "is_manager",
                          "tag", "scene", "songs_del", "singer_sources"));
  EXPECT_EQ(body["groupList"], Json::array());
  // The album loses "id", "cover", "user" and "subject". "custom", "album_name" and "zeta" stay
  // where they were, and the members the model did not have follow them.
  EXPECT_THAT(keys_of(body["album"]),
              ElementsAre("custom", "album_name", "zeta", "singer", "subject_no", "brand_show_name",
                          "brand_id", "album_type", "language", "cover_map_id", "introduction",
                          "issue_remark", "status", "tme_singers"));
  // An assertion that stops the test, because the lines below read song 0.
  ASSERT_EQ(body["songList"].size(), 1u);
  const Json& song = body["songList"][0];
  EXPECT_THAT(
      keys_of(song),
      ElementsAre("mystery", "name", "origins", "recording", "lyrics", "composing", "version_note",
                  "singer", "language", "status", "pay_pattern", "ad_flag", "need_fans",
                  "has_accom", "accom_version_note", "audio_file_id", "txt_file_id", "lyric_type",
                  "contract_files_id", "contract_complete", "lyricist", "composer", "tme_singers"));
  // The song's own id and issue_song_id are dropped, but the same members inside "origins" and
  // "recording" stay in the create body.
  EXPECT_EQ(write_json(song["origins"]), R"({"id": 5, "issue_song_id": 20})");
  EXPECT_EQ(write_json(song["recording"]),
            R"({"id": 6, "issue_song_id": 20, "original_copyright_name": "Tavimor"})");
  // original_copyright_name is overwritten where the block has it and added where it does not. The
  // unknown "x" survives beside it.
  EXPECT_EQ(write_json(song["composing"]), R"({"x": 1, "original_copyright_name": "Tavimor"})");
}

TEST(CreatePayload, TakesReleaseValuesFromTheFields) {
  // One change to the baseline and the one place in the body where it must be seen; value is the
  // serialized JSON, so text values include their quotes.
  struct Case {
    std::string_view name;
    std::function<void(DraftFields&, MaterialIds&)> change;
    std::string_view pointer;
    std::string_view value;
  };
  // Fallbacks worth knowing: an empty composer falls back to the artists, a language list with an
  // unreadable entry ("3,x") gives 9, a lyrics id of 0 counts as no lyrics for lyric_type, and a
  // missing contract gives "" while a missing cover or audio gives null. Six audio files turn the
  // type from "single" into "album".
  const Case cases[] = {
      {"album name given", [](DraftFields& f, MaterialIds&) { f.album_name = "Album"; },
       "/album/album_name", R"("Album")"},
      {"remark given", [](DraftFields& f, MaterialIds&) { f.issue_remark = "备注"; },
       "/album/issue_remark", R"("备注")"},
      {"lyricist given", [](DraftFields& f, MaterialIds&) { f.lyricist = "X，Y"; },
       "/songList/0/lyricist", R"(["X", "Y"])"},
      {"composer empty", [](DraftFields& f, MaterialIds&) { f.composer = ""; },
       "/songList/0/composer", R"(["A", "B"])"},
      {"six audio files", [](DraftFields& f, MaterialIds&) { f.audio_count = "6"; },
       "/album/album_type", R"("album")"},
      {"one bad language", [](DraftFields& f, MaterialIds&) { f.languages = "3,x"; },
       "/songList/0/language", "9"},
      {"brand given", [](DraftFields& f, MaterialIds&) { f.brand = "Label"; },
       "/songList/0/lyrics/original_copyright_name", R"("Label")"},
      {"no cover", [](DraftFields&, MaterialIds& ids) { ids.cover.reset(); }, "/album/cover_map_id",
       "null"},
      {"no audio", [](DraftFields&, MaterialIds& ids) { ids.audio.reset(); },
       "/songList/0/audio_file_id", "null"},
      {"no lyrics", [](DraftFields&, MaterialIds& ids) { ids.lyrics.reset(); },
       "/songList/0/lyric_type", "0"},
      {"lyrics id zero", [](DraftFields&, MaterialIds& ids) { ids.lyrics = 0; },
       "/songList/0/lyric_type", "0"},
      {"no contract", [](DraftFields&, MaterialIds& ids) { ids.contract.reset(); },
       "/songList/0/contract_files_id", R"("")"},
  };
  for (const auto& c : cases) {
    // Fresh copies for each case, so that one case's change cannot carry over into the next.
    DraftFields fields = release_fields();
    MaterialIds ids = kIds;
    c.change(fields, ids);
    const Json body =
        create_payload_from_template(fallback_create_template(), fields, ids, singer());
    // at() throws when the pointer leads nowhere, so a missing member cannot pass for a null one.
    EXPECT_EQ(write_json(body.at(Json::json_pointer(std::string(c.pointer)))), c.value) << c.name;
  }
}

TEST(CreatePayload, FailsWithTheLibrarysDescriptionWhenACopyrightBlockIsMissing) {
  struct Case {
    std::string_view name;
    std::string_view patch;
    std::string_view description;
  };
  // Each patch damages a different block. A removed block fails as a missing key, while one that
  // is present but null or text fails on its type.
  const Case cases[] = {
      {"missing", R"([{"op": "remove", "path": "/songList/0/lyrics"}])", "key 'lyrics' not found"},
      {"null", R"([{"op": "replace", "path": "/songList/0/composing", "value": null}])",
       "type must be object, but is null"},
      {"text", R"([{"op": "replace", "path": "/songList/0/recording", "value": "x"}])",
       "type must be object, but is string"},
  };
  for (const auto& c : cases) {
    // patch() returns a changed copy, so every case starts from an undamaged template.
    const Json model = fallback_create_template().patch(Json::parse(c.patch));
    try {
      create_payload_from_template(model, release_fields(), kIds, singer());
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const Json::exception& error) {
      // Only a part of the text is compared, because the library puts its own prefix with the
      // exception's name and number before the description.
      EXPECT_THAT(error.what(), HasSubstr(std::string(c.description))) << c.name;
    }
  }
}

// The template search against a scripted Hikoon.
class TemplateSearch : public ::testing::Test {
 protected:
  test::ScopedCookieFile cookie_{"a=b"};
  test::FakeHttp hikoon_;

  // Opens a new session for each search. The fake client keeps its record between calls, so
  // request counts add up within one test.
  Json search() {
    HikoonSession session = api_session(hikoon_.settings(), hikoon_.factory());
    return load_create_template(session);
  }
  // Lists the ids in the order they were asked for and checks each request on the way: exactly two
  // query parameters, id before scene=all, and a 30 second timeout. It covers the whole test so
  // far, so a test with several searches has to compare counts before and after.
  std::vector<std::string> detail_ids() const {
    std::vector<std::string> ids;
    for (const HttpRequest& request : hikoon_.requests_to("/legal/new-issue/detail")) {
      const Pairs query = test::query_of(request.url);
      EXPECT_EQ(query.size(), 2u);
      EXPECT_EQ(query.at(0).first, "id");
      EXPECT_EQ(query.at(1), (std::pair<std::string, std::string>("scene", "all")));
      EXPECT_EQ(request.timeout, std::chrono::seconds(30));
      ids.push_back(query.at(0).second);
    }
    return ids;
  }
  // The answer may depend on the id asked for. The function is captured by value because the
  // handler is called after this method has returned.
  void answer_details(std::function<std::string(const std::string& id)> answer) {
    hikoon_.on("GET", "/legal/new-issue/detail", [answer](const HttpRequest& request) {
      return test::FakeHttp::json(answer(test::query_of(request.url).at(0).second));
    });
  }
};

TEST_F(TemplateSearch, ReadsTheListFirstThenEachDistinctCandidateOnceAndFallsBack) {
  // Of these ten rows two add a candidate. 236696 and 236703 are among the fixed ids already, the
  // text "5" repeats the number 5, and 0, null, "", false and a missing id are skipped. That
  // leaves 5 and "x 1".
  hikoon_.on("GET", "/legal/new-issue/list", test::FakeHttp::json(R"({"data": {"list": [
      {"id": 5}, {"id": "236696"}, {"id": 236703}, {"id": 0}, {"id": null}, {"id": ""},
      {"id": false}, {"name": "no id"}, {"id": "5"}, {"id": "x 1"}]}})"));
  answer_details([](const std::string&) { return R"({"code": 1, "message": "no"})"; });

  EXPECT_EQ(search(), fallback_create_template());
  const std::vector<HttpRequest> requests = hikoon_.requests();
  // Guards the access to requests[1]. The request before the list belongs to the start of the
  // session.
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(test::path_of(requests[1].url), "/legal/new-issue/list");
  EXPECT_EQ(test::query_of(requests[1].url), (Pairs{{"scene", "manage"},
                                                    {"load", "album"},
                                                    {"tab", "apply"},
                                                    {"state", "1"},
                                                    {"page", "1"},
                                                    {"limit", "100"}}));
  EXPECT_EQ(requests[1].timeout, std::chrono::seconds(30));
  // The six fixed ids come first and the list's ids follow in row order, although the list itself
  // is requested before any detail.
  EXPECT_THAT(detail_ids(),
              ElementsAre("236703", "236696", "236693", "236687", "236650", "236175", "5", "x 1"));
  // Two requests before the details and eight details, so no candidate was asked for twice.
  EXPECT_EQ(requests.size(), 2u + 8u);
}

TEST_F(TemplateSearch, ListAnswersOfTheWrongShapeFailTheSearch) {
  // The last answer starts with a usable row: one bad record fails the whole list and is not
  // skipped.
  const std::pair<std::string_view, std::string_view> answers[] = {
      {R"({"data": []})", "Hikoon /legal/new-issue/list的 data 不是 JSON 对象"},
      {R"({"data": {"list": {}}})", "Hikoon /legal/new-issue/list的草稿列表不是数组"},
      {R"({"data": {"list": [{"id": 5}, "6"]}})",
       "Hikoon /legal/new-issue/list的草稿记录不是 JSON 对象"},
  };
  answer_details([](const std::string&) { return R"({"code": 1})"; });
  for (const auto& [answer, message] : answers) {
    hikoon_.on("GET", "/legal/new-issue/list", test::FakeHttp::json(std::string(answer)));
    try {
      search();
      ADD_FAILURE() << answer << ": no failure";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(error.what(), message) << answer;
    }
  }
}

TEST_F(TemplateSearch, ListAnswersWithoutRowsLeaveTheFixedCandidates) {
  // A missing or null "data" or "list" counts as an empty list, unlike the wrong types in the test
  // above, which fail.
  const std::string_view answers[] = {R"({})", R"({"data": null})", R"({"data": {"list": null}})",
                                      R"({"code": 0, "data": {"list": []}})"};
  answer_details([](const std::string&) { return R"({"code": 1})"; });
  for (const std::string_view answer : answers) {
    hikoon_.on("GET", "/legal/new-issue/list", test::FakeHttp::json(std::string(answer)));
    // The record spans the loop, so the number of details is taken as a difference for each
    // answer.
    const std::size_t before = detail_ids().size();
    EXPECT_EQ(search(), fallback_create_template()) << answer;
    EXPECT_EQ(detail_ids().size() - before, CREATE_TEMPLATE_IDS.size()) << answer;
  }
}

TEST_F(TemplateSearch, FirstAcceptedCompleteDraftWins) {
  hikoon_.on("GET", "/legal/new-issue/list",
             test::FakeHttp::json(R"({"data": {"list": [{"id": 77}]}})"));
  // In the order asked: 236703 has no songs, 236696 has an empty album, and 236693 is complete but
  // refused by its code and status. 236687 is accepted, since a null code and a status of 0.0 both
  // count as success. The remaining ids would be accepted too, which shows that the search stops
  // at the first match.
  answer_details([](const std::string& id) -> std::string {
    if (id == "236703") return R"({"code": 0, "data": {"album": {"a": 1}, "songList": []}})";
    if (id == "236696") return R"({"code": 0, "data": {"album": {}, "songList": [{}]}})";
    if (id == "236693")
      return R"({"code": 2, "status": 1, "data": {"album": {"a": 1}, "songList": [{}]}})";
    if (id == "236687")
      return R"({"code": null, "status": 0.0, "data": {"songList": [{"s": 1}], "album": {"a": 2}, "more": 1}})";
    return R"({"code": 0, "data": {"album": {"a": 3}, "songList": [{}]}})";
  });
  // The draft is returned as received, with its member order and the extra "more" untouched.
  EXPECT_EQ(write_json(search()), R"({"songList": [{"s": 1}], "album": {"a": 2}, "more": 1})");
  EXPECT_THAT(detail_ids(), ElementsAre("236703", "236696", "236693", "236687"));
}

TEST_F(TemplateSearch, ANonJsonAnswerEndsTheSearch) {
  hikoon_.on("GET", "/legal/new-issue/list", test::FakeHttp::json(R"({"data": {"list": []}})"));
  answer_details([](const std::string& id) -> std::string {
    // A refusal in JSON sends the search on to the next id, whereas a page that is not JSON ends
    // it with an error, even under HTTP status 200.
    return id == "236696" ? "<html>login</html>" : R"({"code": 1})";
  });
  try {
    search();
    FAIL() << "search went on";
  } catch (const ConnectorError& error) {
    EXPECT_EQ(error.interface_name(), "Hikoon /legal/new-issue/detail");
    EXPECT_EQ(error.http_status(), 200);
  }
  EXPECT_THAT(detail_ids(), ElementsAre("236703", "236696"));

  // Repeats the check for the list, whose failure must come before any detail is read.
  hikoon_.on("GET", "/legal/new-issue/list", test::FakeHttp::json("", 502));
  try {
    search();
    FAIL() << "search went on";
  } catch (const ConnectorError& error) {
    EXPECT_EQ(error.interface_name(), "Hikoon /legal/new-issue/list");
    EXPECT_EQ(error.http_status(), 502);
  }
  // Still the two details of the first search: the second one ended at the list.
  EXPECT_EQ(detail_ids().size(), 2u);
}

TEST_F(TemplateSearch, AnAnswerThatIsNotAnObjectFailsTheDraft) {
  hikoon_.on("GET", "/legal/new-issue/list", test::FakeHttp::json("[]"));
  try {
    search();
    // Caught first, so that a ConnectorError cannot be taken for the plain failure expected below.
    // "[]" is valid JSON, only of the wrong kind.
    FAIL() << "search went on";
  } catch (const ConnectorError&) {
    FAIL() << "reported as a non-JSON answer";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Hikoon /legal/new-issue/list的回答不是 JSON 对象");
  }
  EXPECT_TRUE(detail_ids().empty());
}

}  // namespace
}  // namespace norta
