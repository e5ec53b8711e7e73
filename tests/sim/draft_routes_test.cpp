/*
 * Drives the simulated draft routes over HTTP and checks what they answer, store and list. The
 * helpers at the top build the bodies: a complete create body, an update body made from a read,
 * and a copied song without ids. The fixture owns one simulator and sends the requests; the tests
 * then compare the reply with the simulator's own record of drafts and received bodies. An update
 * test has to create a draft, read it back, edit that read and post it, because the ids in an
 * update come from the read. Store faults and seeded templates are set on the same simulator
 * between requests.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/json.h"
#include "sim/hikoon_sim.h"
#include "sim/sim_state.h"
#include "sim_client.h"

namespace norta::sim {
namespace {

using test::fetch;
using test::standard_headers;

using test::kListTarget;

// The unset members are written as null rather than left out, so the block carries its full set of
// names. The three blocks of a song differ in id and type alone: recording gets type 1, lyrics 2
// and composing 3.
Json copyright_block(std::int64_t id, int type) {
  Json block = Json::object();
  for (const char* name :
       {"copyright_start_time", "auth_area", "auth_form", "auth_relationship", "first_period_day",
        "exclusive_rights_protection", "first_rights_protection", "lyrics_share", "rights_flag",
        "copyright_map_id", "copyright_mate_id", "can_cover_conditions"}) {
    block[name] = nullptr;
  }
  block["copyright_end_time"] = "2027-12-31";
  block["can_cover"] = 2;
  block["original_copyright_name"] = "Tavimor";
  block["id"] = id;
  block["issue_song_id"] = 20831124;
  block["type"] = type;
  return block;
}

// A create body as the connector builds it over its built-in model.
Json first_step_body(const std::string& album_name = "晚风专辑",
                     const std::string& song_name = "晚风") {
  Json singer = {{"singer_name", "林间"}, {"singer_id", "1093377"}, {"singer_pic", ""}};
  Json album = {{"album_name", album_name},
                {"subject_no", "KQDWRT"},
                {"brand_id", 3624710},
                {"singer", "林间"},
                {"album_type", "single"},
                {"status", "DRAFT"},
                {"language", 9},
                {"tme_singers", Json::array({singer})}};
  Json song = Json::object();
  // These members have to be present even though they hold null: the refusal test below erases
  // "pay_pattern" or "platforms" and gets a 400 that names it. A new required song member belongs
  // in this list, or every create in these tests is refused.
  for (const char* name : {"subject_no",
                           "project_id",
                           "subtitle",
                           "version",
                           "version_note",
                           "issued_time",
                           "online_time",
                           "first_genre",
                           "second_genre",
                           "status",
                           "singer",
                           "batch_no",
                           "pay_pattern",
                           "ad_flag",
                           "has_accom",
                           "is_ai",
                           "issue_other_plats",
                           "accom_version_note",
                           "stamper",
                           "brand_id",
                           "need_fans",
                           "lyric_type",
                           "accom_lyric_sync",
                           "audio_file_id",
                           "txt_file_id",
                           "lyric_file_id",
                           "lyric_accom_file_id",
                           "lyric_trans_file",
                           "lyric_trans_accom_file",
                           "accom_audio_file_id",
                           "accom_no_file_id",
                           "contract_complete",
                           "contract_remark",
                           "lyricist",
                           "composer",
                           "arranger",
                           "producer",
                           "planer",
                           "tme_singers",
                           "platforms"}) {
    song[name] = nullptr;
  }
  // The song carries no "id" of its own, since a create with one is refused. The nested parts
  // below do carry ids, and the create test expects those to come back unchanged.
  song["name"] = song_name;
  song["language"] = 9;
  song["contract_files_id"] = "";
  song["origins"] = {{"id", 576060}, {"issue_song_id", 20831124}, {"lyrics_right", 0}};
  // The three ids are distinct so that a mix-up between the parts would show when they are read
  // back.
  song["recording"] = copyright_block(1729200, 1);
  song["lyrics"] = copyright_block(1729201, 2);
  song["composing"] = copyright_block(1729202, 3);
  return Json{{"album", album},
              {"songList", Json::array({song})},
              {"groupList", Json::array()},
              {"from", "legal"},
              {"draft", 1},
              {"is_manager", 1},
              {"tag", "manage"},
              {"scene", "all"},
              {"songs_del", Json::array()},
              {"singer_sources", Json::array()}};
}

// The update body the connector sends after reading `data` back: the read without
// "last_approve", with the envelope set.
Json update_body_from(Json data) {
  // `data` is a copy, so the caller's read stays as it was. Erasing is harmless where the member
  // is absent, as when a create body is passed in.
  data.erase("last_approve");
  const Json envelope = {{"from", "legal"},
                         {"draft", 1},
                         {"is_manager", 1},
                         {"tag", "manage"},
                         {"scene", "all"},
                         {"songs_del", Json::array()},
                         {"singer_sources", Json::array()},
                         {"groupList", Json::array()}};
  // Assigning by name replaces a member that is already there and appends one that is not. A read
  // holding album, songList and groupList therefore gets an empty groupList in its old place,
  // followed by "from", "draft" and the others.
  for (const auto& [name, value] : envelope.items()) data[name] = value;
  return data;
}

// A further song as the connector copies it: no ids anywhere.
Json copied_song(Json song, const std::string& name) {
  // The song is taken by value, so the one it is copied from keeps its ids. The loops clear the
  // ids at both levels, the song and its four parts; an id left behind would make the copy look
  // like a song that is already stored.
  for (const char* member : {"id", "album_id", "issue_song_id"}) song.erase(member);
  for (const char* part : {"origins", "recording", "lyrics", "composing"}) {
    song[part].erase("id");
    song[part].erase("issue_song_id");
  }
  song["name"] = name;
  song["expanded"] = true;
  return song;
}

// GoogleTest builds a new fixture for each test, and with it a new simulator. That is why tests
// can name 310001 as the first album id whatever ran before them.
class DraftRoutesTest : public ::testing::Test {
 protected:
  // A status other than the expected one is reported together with the reply body, and the body is
  // still parsed. The reply must therefore be JSON even when a 400 is expected.
  Json post(const std::string& path, const Json& body, int expected_status = 200) {
    const auto reply = fetch(sim_.port(), "POST", path, standard_headers(sim_), write_json(body));
    EXPECT_EQ(reply.status, expected_status) << reply.body;
    return parse_json(reply.body);
  }
  Json get(const std::string& target) {
    const auto reply = fetch(sim_.port(), "GET", target, standard_headers(sim_));
    EXPECT_EQ(reply.status, 200) << reply.body;
    return parse_json(reply.body);
  }
  // Takes the id as a number or as text. Text is unwrapped first, because write_json would put
  // quotes around it and they would end up in the query.
  Json detail(const Json& id) {
    const std::string text = id.is_string() ? id.get<std::string>() : write_json(id);
    return get("/legal/new-issue/detail?id=" + text + "&scene=all");
  }
  // The ids of the list rows matching `keyword` exactly.
  std::vector<Json> listed(const std::string& keyword) {
    // The keyword goes into the target as it stands, so a caller has to percent-encode anything
    // outside plain ASCII. The rows keep the order of the answer, which the create test relies on.
    const Json answer = get(kListTarget + "&keyword=" + keyword + "&match_type=exact");
    std::vector<Json> ids;
    for (const Json& row : answer["data"]["list"]) ids.push_back(row["id"]);
    return ids;
  }
  // Creates a draft with two songs stored: the created one and a copy added by an update.
  Json created_and_updated(Json& sent_update) {
    // The create is the one change posted here. The update body is left in `sent_update` for the
    // caller to post, which lets a test edit it or set store faults first.
    const Json album_id = post("/legal/new-issue/create", first_step_body())["data"]["album_id"];
    sent_update = update_body_from(detail(album_id)["data"]);
    // Both contract members are set before the song is copied, so the copy carries 90004 too. The
    // dropped-contract case needs this to show that the second song keeps what the first one
    // loses.
    sent_update["songList"][0]["recording"]["copyright_map_id"] = 90004;
    sent_update["songList"][0]["contract_files_id"] = "90004";
    sent_update["songList"].push_back(copied_song(sent_update["songList"][0], "第二首"));
    // The draft was created with language 9. Sending 3 for the album and every song makes a store
    // that falls back to the old value visible.
    sent_update["album"]["language"] = 3;
    for (Json& song : sent_update["songList"]) song["language"] = 3;
    return album_id;
  }

  HikoonSim sim_;
};

TEST_F(DraftRoutesTest, CreateStoresAndListsACompleteFirstStep) {
  const Json answer = post("/legal/new-issue/create", first_step_body());
  // Compared as text, so the spacing and the order of the members count as well as the values.
  EXPECT_EQ(write_json(answer),
            R"({"code": 0, "status": 0, "message": "ok", "data": {"album_id": 310001}})");
  // The same body posted again makes a second draft with the next id; it is not merged with the
  // first.
  EXPECT_EQ(post("/legal/new-issue/create", first_step_body())["data"]["album_id"], 310002);

  const Json read = detail("310001");
  EXPECT_EQ(read["code"], 0);
  const Json& data = read["data"];
  std::vector<std::string> members;
  for (const auto& [name, value] : data.items()) members.push_back(name);
  // The envelope members of the create body, such as "from", "draft" and "scene", are not part of
  // the stored draft, while "last_approve" is added. The order checked here depends on Json
  // keeping members in the order they were put in.
  EXPECT_THAT(members, ::testing::ElementsAre("album", "songList", "groupList", "last_approve"));
  EXPECT_TRUE(data["last_approve"].is_object());
  EXPECT_EQ(data["album"]["id"], 310001);
  EXPECT_EQ(data["album"]["album_name"], "晚风专辑");
  const Json& song = data["songList"][0];
  EXPECT_TRUE(song["id"].is_number_integer());
  EXPECT_EQ(song["album_id"], 310001);
  EXPECT_EQ(song["origins"]["id"], 576060);  // sent ids stay
  EXPECT_EQ(song["recording"]["id"], 1729200);
  // The stored draft equals the read in full, so the ids and "last_approve" are already in the
  // store and not added by the detail route. The recorded create body, in contrast, is what was
  // sent, with its envelope and without new ids.
  EXPECT_EQ(sim_.stored_draft(310001), data);
  EXPECT_EQ(sim_.create_bodies().front(), first_step_body());

  // The keyword equals the song name and is a mere prefix of the album name, so these rows are
  // found through the song. The later draft is listed first.
  EXPECT_EQ(listed("%E6%99%9A%E9%A3%8E"), (std::vector<Json>{310002, 310001}));  // 晚风
}

TEST_F(DraftRoutesTest, CreateRefusesABadFirstStepNamingTheMember) {
  struct Case {
    std::string_view name;
    std::function<void(Json&)> edit;
    std::string member;
  };
  // Each case spoils one thing in an otherwise complete body and names the path the refusal must
  // give. Type matters as well as value: "draft" has to be the integer 1, so 0, "1" and 1.0 are
  // all refused. A member of the first song is given as songList[0] followed by its name.
  const Case cases[] = {
      {"sparse song",
       [](Json& b) {
         // The whole song is replaced, so nearly every member is missing at once. The answer names
         // "subject_no", one member and not a list of them.
         b["songList"][0] = Json{{"name", "晚风"}};
       },
       "songList[0].subject_no"},
      {"song without pay_pattern", [](Json& b) { b["songList"][0].erase("pay_pattern"); },
       "songList[0].pay_pattern"},
      {"song without platforms", [](Json& b) { b["songList"][0].erase("platforms"); },
       "songList[0].platforms"},
      {"draft 0", [](Json& b) { b["draft"] = 0; }, "draft"},
      {"draft as text", [](Json& b) { b["draft"] = "1"; }, "draft"},
      {"draft 1.0", [](Json& b) { b["draft"] = 1.0; }, "draft"},
      {"no envelope tag", [](Json& b) { b.erase("tag"); }, "tag"},
      {"songs_del not empty", [](Json& b) { b["songs_del"] = Json::array({1}); }, "songs_del"},
      {"no groupList", [](Json& b) { b.erase("groupList"); }, "groupList"},
      {"empty album name", [](Json& b) { b["album"]["album_name"] = ""; }, "album.album_name"},
      {"no singer", [](Json& b) { b["album"].erase("singer"); }, "album.singer"},
      {"brand id as text", [](Json& b) { b["album"]["brand_id"] = "3624710"; }, "album.brand_id"},
      {"other subject", [](Json& b) { b["album"]["subject_no"] = "KQDWRX"; }, "album.subject_no"},
      {"unknown album type", [](Json& b) { b["album"]["album_type"] = "double"; },
       "album.album_type"},
      {"submitted status", [](Json& b) { b["album"]["status"] = "SUBMIT"; }, "album.status"},
      {"language as text", [](Json& b) { b["album"]["language"] = "9"; }, "album.language"},
      {"no singers", [](Json& b) { b["album"]["tme_singers"] = Json::array(); },
       "album.tme_singers"},
      {"singer id a number", [](Json& b) { b["album"]["tme_singers"][0]["singer_id"] = 7; },
       "album.tme_singers[0].singer_id"},
      {"two songs", [](Json& b) { b["songList"].push_back(b["songList"][0]); }, "songList"},
      {"song with an id", [](Json& b) { b["songList"][0]["id"] = 20831124; }, "songList[0].id"},
      {"lyrics block null", [](Json& b) { b["songList"][0]["lyrics"] = nullptr; },
       "songList[0].lyrics"},
      {"recording without owner",
       [](Json& b) { b["songList"][0]["recording"].erase("original_copyright_name"); },
       "songList[0].recording.original_copyright_name"},
      {"no album", [](Json& b) { b.erase("album"); }, "album"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new body for each case keeps one edit from leaking into the next.
    Json body = first_step_body();
    c.edit(body);
    const Json answer = post("/legal/new-issue/create", body, 400);
    // The leading ": " ties the match to the whole path. Without it, a message ending in
    // "album.singer" would also pass for a case that expects "singer".
    EXPECT_THAT(answer["message"].get<std::string>(), ::testing::EndsWith(": " + c.member));
  }
  // A refused body is still recorded, one for each case. Nothing is stored, though: 310001, the id
  // a first accepted create would get, is unknown and the list stays empty.
  EXPECT_EQ(sim_.create_bodies().size(), std::size(cases));
  EXPECT_EQ(sim_.stored_draft(310001), std::nullopt);
  EXPECT_TRUE(get(kListTarget)["data"]["list"].empty());
  // Sent through fetch because post() can send nothing but well-formed JSON.
  EXPECT_EQ(
      fetch(sim_.port(), "POST", "/legal/new-issue/create", standard_headers(sim_), "{x").status,
      400);
}

TEST_F(DraftRoutesTest, SeededTemplatesAnswerAsConfigured) {
  struct Expected {
    std::int64_t id;
    int code;  // 0 accepted
    std::string message;
    std::size_t songs;
  };
  // Code and status must agree in every answer. The message is compared for refusals alone and the
  // song count for accepted reads, so the unused field of a row is just filler. A refusal arrives
  // with HTTP 200, since detail() goes through get().
  const auto check = [this](const std::vector<Expected>& expected) {
    for (const Expected& e : expected) {
      SCOPED_TRACE(e.id);
      const Json read = detail(e.id);
      EXPECT_EQ(read["code"], e.code);
      EXPECT_EQ(read["status"], e.code);
      if (e.code != 0) {
        EXPECT_EQ(read["message"], e.message);
      } else {
        EXPECT_EQ(read["data"]["songList"].size(), e.songs);
      }
    }
  };
  // The starting state holds several kinds of template: refused with 403, unknown with 404,
  // readable without songs, and readable with one song.
  check({{236703, 403, "无权查看该草稿", 0},
         {236696, 0, "", 0},
         {236693, 0, "", 1},
         {236687, 0, "", 1},
         {236650, 403, "无权查看该草稿", 0},
         {236175, 404, "草稿不存在", 0}});
  // 236687 has a song but an empty album, so the song count alone does not show that a template is
  // usable.
  EXPECT_TRUE(detail(236687)["data"]["album"].empty());

  const Json complete = detail(236693)["data"];
  EXPECT_EQ(complete["album"]["id"], 236693);
  for (const char* member : {"user", "company_id", "created_at"}) {
    EXPECT_TRUE(complete["album"].contains(member)) << member;
    EXPECT_TRUE(complete["songList"][0].contains(member)) << member;
  }
  const Json& song = complete["songList"][0];
  EXPECT_EQ(song["audio_file_id"], 3700101);
  EXPECT_EQ(song["txt_file_id"], 3700102);
  EXPECT_EQ(song["contract_files_id"], "3700103");
  EXPECT_TRUE(complete["last_approve"].is_object());

  // With 0 no template is the complete one. 236693 is then unknown, and the two incomplete ones
  // that could be read, 236696 and 236687, are refused with 403.
  sim_.set_complete_template(0);
  check({{236703, 403, "无权查看该草稿", 0},
         {236696, 403, "无权查看该草稿", 0},
         {236693, 404, "草稿不存在", 0},
         {236687, 403, "无权查看该草稿", 0},
         {236650, 403, "无权查看该草稿", 0},
         {236175, 404, "草稿不存在", 0}});
  // Naming another id moves the complete draft there: 236175 goes from 404 to readable with one
  // song, while 236693 stays unknown. An id such as 5, which is not in the table, throws.
  sim_.set_complete_template(236175);
  check({{236693, 404, "草稿不存在", 0}, {236175, 0, "", 1}});
  EXPECT_THROW(sim_.set_complete_template(5), std::invalid_argument);
}

TEST_F(DraftRoutesTest, DetailAndUpdateRefuseUnknownOrRefusedDrafts) {
  // Both drafts are set up directly in the simulator, without a create. 77 is refused with the
  // given message and 78 is returned as it was put, while 999 is never set up and counts as
  // unknown.
  sim_.refuse_draft("77", "无权查看该草稿");
  sim_.put_draft(78, Json{{"album", {{"id", 78}}}, {"songList", Json::array()}});
  EXPECT_EQ(detail(77)["message"], "无权查看该草稿");
  EXPECT_EQ(detail(78)["data"]["album"]["id"], 78);
  EXPECT_EQ(detail(999)["message"], "草稿不存在");
  EXPECT_EQ(
      fetch(sim_.port(), "GET", "/legal/new-issue/detail?id=236693", standard_headers(sim_)).status,
      400);  // no scene

  // Covers a refused id sent as a number and an unknown one sent as text. post() expects HTTP 200
  // here, so the refusal shows in "code" and "status" of the body and not in the HTTP status.
  for (const Json& id : {Json(77), Json("999")}) {
    Json body = update_body_from(first_step_body());
    body["album"]["id"] = id;
    const Json answer = post("/legal/new-issue/update", body);
    EXPECT_NE(answer["code"], 0);
    EXPECT_NE(answer["status"], 0);
  }
}

TEST_F(DraftRoutesTest, UpdateKeepsWhatWasSentPlusItsOwnMembers) {
  Json sent;
  const Json album_id = created_and_updated(sent);
  // Members the simulator has no use for, inside the album and at the top level, must survive the
  // update.
  sent["album"]["custom_member"] = Json::array({1, 2});
  sent["extra_top"] = "kept";
  const Json answer = post("/legal/new-issue/update", sent);
  EXPECT_EQ(answer["code"], 0);
  // The recorded body is compared before the stored draft, which separates what was received from
  // what the store made of it.
  EXPECT_EQ(sim_.update_bodies().back(), sent);

  const Json stored = *sim_.stored_draft(album_id);
  EXPECT_EQ(detail(album_id)["data"], stored);
  std::vector<std::string> members;
  for (const auto& [name, value] : stored.items()) members.push_back(name);
  // The envelope is dropped again on an update, while the unknown "extra_top" is kept.
  // "last_approve" was not in the body sent, so the simulator puts it back, at the end.
  EXPECT_THAT(members, ::testing::ElementsAre("album", "songList", "groupList", "extra_top",
                                              "last_approve"));
  EXPECT_EQ(stored["album"], sent["album"]);
  const Json& first = stored["songList"][0];
  EXPECT_EQ(first, sent["songList"][0]);  // it had every id already
  // The copy arrived without ids. It gets its own song id and the album's id, and each of its four
  // parts gets a new id that differs from the first song's. The part's "issue_song_id" points at
  // the copy itself.
  const Json& copy = stored["songList"][1];
  EXPECT_EQ(copy["name"], "第二首");
  EXPECT_TRUE(copy["id"].is_number_integer());
  EXPECT_NE(copy["id"], first["id"]);
  EXPECT_EQ(copy["album_id"], album_id);
  for (const char* part : {"origins", "recording", "lyrics", "composing"}) {
    SCOPED_TRACE(part);
    EXPECT_TRUE(copy[part]["id"].is_number_integer());
    EXPECT_NE(copy[part]["id"], first[part]["id"]);
    EXPECT_EQ(copy[part]["issue_song_id"], copy["id"]);
  }

  // The body was accepted a moment ago, so "draft" is the sole reason for this refusal. The
  // comparison after it shows that a refused update leaves the stored draft as it was.
  Json not_draft = sent;
  not_draft["draft"] = 0;
  EXPECT_EQ(post("/legal/new-issue/update", not_draft, 400)["message"],
            "missing or bad member: draft");
  EXPECT_EQ(*sim_.stored_draft(album_id), stored);
}

TEST_F(DraftRoutesTest, StoreFaultsChangeWhatAnUpdateLeaves) {
  struct Case {
    std::string_view name;
    DraftStoreFaults faults;
    std::function<void(const Json& stored, const std::vector<Json>& listed)> check;
  };
  // Every case posts the same kind of update, so the first one, without faults, is the baseline
  // for the others. A check gets the draft as read back and the list rows found for it; most
  // ignore one of the two.
  const Case cases[] = {
      {"none",
       {},
       [](const Json& s, const std::vector<Json>& l) {
         EXPECT_EQ(s["songList"][0]["contract_files_id"], "90004");
         EXPECT_EQ(s["album"]["language"], 3);
         EXPECT_EQ(s["songList"].size(), 2u);
         EXPECT_EQ(l.size(), 1u);
       }},
      {"drop contract",
       {.drop_contract = true},
       [](const Json& s, const std::vector<Json>&) {
         // Both contract members were sent as 90004. The fault clears them in the first song
         // alone, to an empty text and to null.
         EXPECT_EQ(s["songList"][0]["contract_files_id"], "");
         EXPECT_EQ(s["songList"][0]["recording"]["copyright_map_id"], nullptr);
         EXPECT_EQ(s["songList"][1]["contract_files_id"], "90004");
       }},
      {"reset language",
       {.reset_language = true},
       [](const Json& s, const std::vector<Json>&) {
         // 3 was sent, and 9 is the language the draft was created with.
         EXPECT_EQ(s["album"]["language"], 9);
         EXPECT_EQ(s["songList"][0]["language"], 9);
         EXPECT_EQ(s["songList"][1]["language"], 9);
       }},
      {"reverse songs",
       {.reverse_songs = true},
       [](const Json& s, const std::vector<Json>&) {
         EXPECT_EQ(s["songList"][0]["name"], "第二首");
         EXPECT_EQ(s["songList"][1]["name"], "晚风");
       }},
      {"drop last song",
       {.drop_last_song = true},
       [](const Json& s, const std::vector<Json>&) {
         ASSERT_EQ(s["songList"].size(), 1u);
         EXPECT_EQ(s["songList"][0]["name"], "晚风");
       }},
      {"omit from list",
       {.omit_from_list = true},
       [](const Json&, const std::vector<Json>& l) { EXPECT_TRUE(l.empty()); }},
      {"edit hook",
       {.edit = [](Json& d) { d["album"]["brand_id"] = "3624710"; }},
       [](const Json& s, const std::vector<Json>&) {
         EXPECT_EQ(s["album"]["brand_id"], "3624710");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one simulator, so the faults of the case before must go before this draft is
    // created and read. The new faults are set just ahead of the update and affect that step and
    // the reads after it.
    sim_.set_draft_store_faults({});
    Json sent;
    const Json album_id = created_and_updated(sent);
    sim_.set_draft_store_faults(c.faults);
    EXPECT_EQ(post("/legal/new-issue/update", sent)["code"], 0);
    std::vector<Json> found;
    // Drafts of earlier cases have a song of the same name and are found too. Filtering by album
    // id leaves at most this case's own row, so the baseline can expect exactly one.
    for (const Json& id : listed("%E6%99%9A%E9%A3%8E")) {  // 晚风
      if (id == album_id) found.push_back(id);
    }
    c.check(detail(album_id)["data"], found);
  }
}

TEST_F(DraftRoutesTest, ExactKeywordMatchesTheAlbumOrAnySongNameTheDraftHasHad) {
  {
    // The simulator answers requests while the test runs, so its state is changed under its mutex.
    // The block gives the lock back before the first request.
    std::lock_guard lock(sim_.state().mutex);
    // This row has "DRAFT" as a song name, the same text the created draft has as its status.
    // Searching for it must find 5 alone, which shows that the status is not searched.
    sim_.state().drafts.push_back(Json{{"id", 5}, {"songs", Json::array({"DRAFT"})}});
  }
  const Json album_id =
      post("/legal/new-issue/create", first_step_body("Alpha", "Beta"))["data"]["album_id"];
  Json update = update_body_from(detail(album_id)["data"]);
  // Beta is renamed to Gamma, and both names must find the draft afterwards.
  update["songList"][0]["name"] = "Gamma";
  update["songList"].push_back(copied_song(update["songList"][0], "Delta"));
  post("/legal/new-issue/update", update);

  struct Case {
    std::string keyword;
    std::vector<Json> ids;
  };
  // "Alph" is only a prefix and "alpha" differs in case, so neither matches. "single" is the
  // draft's album type, which is not searched.
  const Case cases[] = {
      {"Alpha", {album_id}}, {"Beta", {album_id}}, {"Gamma", {album_id}}, {"Delta", {album_id}},
      {"Alph", {}},          {"DRAFT", {5}},       {"alpha", {}},         {"single", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(listed(c.keyword), c.ids) << c.keyword;
  }
  const Json rows = get(kListTarget)["data"]["list"];
  // The created draft comes before row 5, though that row was there first. Its "song_name" is the
  // current name of the first song, so neither the old Beta nor the second song Delta appears.
  EXPECT_EQ(write_json(rows[0]),
            R"({"id": 310001, "album_name": "Alpha", "song_name": "Gamma", "singer": "林间", )"
            R"("album_type": "single", "status": "DRAFT"})");
}

}  // namespace
}  // namespace norta::sim
