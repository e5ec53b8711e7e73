// The seeded template drafts: stored models as Hikoon's detail call returns them, with the
// account's own members (ids, "user", "company_id", "created_at", ...) and "last_approve".
#include <string>

#include "sim/draft_state.h"
#include "sim/hikoon_sim.h"

namespace norta::sim {
namespace {

// Shared by the album, its songs and the user object, so that the ids agree wherever they occur in
// a template.
constexpr std::int64_t kCompanyId = 1024;
constexpr std::int64_t kUserId = 88017;
constexpr const char* kCreatedAt = "2024-11-02 10:21:07";
constexpr const char* kUpdatedAt = "2024-11-05 16:40:52";
constexpr const char* kIssuedAt = "2024-11-08 00:00:00";
constexpr const char* kBrand = "Tavimor";

Json account_user() {
  return Json{{"id", kUserId}, {"name", "版权运营"}, {"company_id", kCompanyId}};
}

// One singer entry, used for both the album and the song. Its id is text, as album_problem
// demands, and the homepage and fan members are present but null.
Json template_singer() {
  return Json{
      {"singer_name", "林间"},        {"singer_id", "1093377"},     {"singer_pic", ""},
      {"qq_music_homepage", nullptr}, {"wangyi_homepage", nullptr}, {"douyin_homepage", nullptr},
      {"qishui_homepage", nullptr},   {"kugou_homepage", nullptr},  {"qq_music_fans", nullptr},
      {"kugou_fans", nullptr},        {"douyin_fans", nullptr}};
}

// Builds the template's album around the given draft id. Its values meet each check of
// album_problem, so an album read from a template can go back in a create body; keep the two in
// step when either changes.
Json template_album(std::int64_t id) {
  Json album = Json::object();
  album["id"] = id;
  album["company_id"] = kCompanyId;
  album["user_id"] = kUserId;
  album["album_name"] = "夏日来信";
  album["subject_no"] = "KQDWRT";
  album["brand_id"] = 3624710;
  album["singer"] = "林间";
  album["album_type"] = "single";
  album["status"] = "DRAFT";
  album["album_area"] = 1;
  album["language"] = 1;
  album["cover_map_id"] = 3700100;
  album["brand_show_name"] = kBrand;
  album["issued_time"] = kIssuedAt;
  album["online_time"] = kIssuedAt;
  album["issue_remark"] = nullptr;
  album["from"] = "legal";
  album["introduction"] = "新歌上线，欢迎收听";
  album["first_genre"] = 2;
  album["second_genre"] = 226;
  album["stamper"] = "周立-13900001234";
  album["tme_singers"] = Json::array({template_singer()});
  album["user"] = account_user();
  // The nested brand and cover objects repeat the ids held in "brand_id" and "cover_map_id", so
  // each pair has to be changed together.
  album["brand"] = Json{{"id", 3624710}, {"name", kBrand}};
  album["cover"] = Json{{"id", 3700100}, {"url", "albums/material/2024-11-02/x/cover.png"}};
  album["created_at"] = kCreatedAt;
  album["updated_at"] = kUpdatedAt;
  return album;
}

// Builds one rights object belonging to song_id, with `type` choosing which members are filled.
// Type 1 gets 1 for "auth_form", "auth_relationship" and "rights_flag" and a null "lyrics_share";
// types 2 and 3 get null for those three and a share of 100.
Json copyright_block(std::int64_t id, std::int64_t song_id, int type) {
  Json block = Json::object();
  block["copyright_start_time"] = kIssuedAt;
  block["copyright_end_time"] = "2027-12-31";
  block["auth_area"] = 0;
  // Both arms are wrapped in Json because an int and nullptr have no common type for the
  // conditional operator.
  block["auth_form"] = type == 1 ? Json(1) : Json(nullptr);
  block["auth_relationship"] = type == 1 ? Json(1) : Json(nullptr);
  block["first_period_day"] = nullptr;
  block["exclusive_rights_protection"] = nullptr;
  block["first_rights_protection"] = nullptr;
  block["lyrics_share"] = type == 1 ? Json(nullptr) : Json(100);
  block["rights_flag"] = type == 1 ? Json(1) : Json(nullptr);
  // The same number as the song's "contract_files_id", which holds it as text. The drop_contract
  // fault clears the two together, for the recording block only.
  block["copyright_map_id"] = 3700103;
  block["copyright_mate_id"] = nullptr;
  block["can_cover"] = 2;
  block["can_cover_conditions"] = nullptr;
  block["original_copyright_name"] = kBrand;
  block["id"] = id;
  block["issue_song_id"] = song_id;
  block["type"] = type;
  return block;
}

// Builds the template's one song. It has every member listed in kSongMembers, so with its "id"
// removed it passes create's song check; a member added to that list must be added here as well.
Json template_song(std::int64_t album_id) {
  // Fixed for all templates, so two readable drafts can hold songs with the same id. The parts
  // repeat it as "issue_song_id".
  constexpr std::int64_t kSongId = 20990311;
  Json song = Json::object();
  song["id"] = kSongId;
  song["album_id"] = album_id;
  song["user_id"] = kUserId;
  song["company_id"] = kCompanyId;
  song["subject_no"] = "KQDWRT";
  song["name"] = "夏日来信";
  song["project_id"] = nullptr;
  song["subtitle"] = nullptr;
  song["version"] = 1;
  song["version_note"] = "";
  song["language"] = 1;
  song["issued_time"] = kIssuedAt;
  song["online_time"] = kIssuedAt;
  song["first_genre"] = 2;
  song["second_genre"] = 226;
  song["status"] = "DRAFT";
  song["singer"] = "林间";
  song["batch_no"] = nullptr;
  song["pay_pattern"] = 3;
  song["ad_flag"] = 1;
  song["has_accom"] = 0;
  song["is_ai"] = 0;
  song["issue_other_plats"] = nullptr;
  song["accom_version_note"] = "";
  song["stamper"] = "周立-13900001234";
  song["brand_id"] = 3624710;
  song["need_fans"] = 0;
  song["lyric_type"] = 1;
  song["accom_lyric_sync"] = 1;
  song["audio_file_id"] = 3700101;
  song["txt_file_id"] = 3700102;
  song["lyric_file_id"] = nullptr;
  song["lyric_accom_file_id"] = nullptr;
  song["lyric_trans_file"] = nullptr;
  song["lyric_trans_accom_file"] = nullptr;
  song["accom_audio_file_id"] = nullptr;
  song["accom_no_file_id"] = nullptr;
  song["contract_files_id"] = "3700103";
  song["contract_complete"] = 0;
  song["contract_remark"] = nullptr;
  song["lyricist"] = Json::array({"林间"});
  song["composer"] = Json::array({"林间"});
  song["arranger"] = Json::array();
  song["producer"] = Json::array();
  song["planer"] = Json::array({"Oskuro"});
  song["tme_singers"] = Json::array({template_singer()});
  Json origins = Json::object();
  origins["id"] = 581207;
  origins["issue_song_id"] = kSongId;
  // Each pass adds four members. "lyrics" gives lyrics_right, lyrics_right_type and
  // lyrics_right_rate all 0, while "tune" gives 2, 1 and 100, as do the other two; the date is
  // null in each case.
  for (const char* right : {"lyrics", "tune", "performer", "tape"}) {
    const bool lyrics = std::string_view(right) == "lyrics";
    origins[std::string(right) + "_right"] = lyrics ? 0 : 2;
    origins[std::string(right) + "_right_date"] = nullptr;
    origins[std::string(right) + "_right_type"] = lyrics ? 0 : 1;
    origins[std::string(right) + "_right_rate"] = lyrics ? 0 : 100;
  }
  song["origins"] = std::move(origins);
  // The last argument is the block's type: 1 for the recording, 2 for the lyrics, 3 for the
  // composing.
  song["recording"] = copyright_block(1741511, kSongId, 1);
  song["lyrics"] = copyright_block(1741512, kSongId, 2);
  song["composing"] = copyright_block(1741513, kSongId, 3);
  song["platforms"] = Json::array();
  song["lyric_head"] = "夏日来信\n词：林间\n曲：林间";
  song["lyric"] = "风把信吹到窗前\n我读了一遍又一遍";
  song["user"] = account_user();
  song["created_at"] = kCreatedAt;
  song["updated_at"] = kUpdatedAt;
  return song;
}

// A part left out is still present as an empty object or array, so readers find the same four
// top-level members in each template.
Json template_model(std::int64_t id, bool with_album, bool with_song) {
  Json model = Json::object();
  model["album"] = with_album ? template_album(id) : Json::object();
  model["songList"] = with_song ? Json::array({template_song(id)}) : Json::array();
  model["groupList"] = Json::array();
  model["last_approve"] = last_approve_member();
  return model;
}

// Without a model, a detail read answers 403 with this message, and an update does too.
SimDraft refused(std::string message) {
  return SimDraft{std::nullopt, std::move(message), {}, true};
}

// The names start empty even though the model has some; an update adds the names it sends.
SimDraft readable(Json model) { return SimDraft{std::move(model), {}, {}, true}; }

}  // namespace

// Shared by the templates and by stored_model, so seeded and written drafts show the same approval
// state.
Json last_approve_member() {
  return Json{{"id", nullptr}, {"status", "DRAFT"}, {"remark", nullptr}, {"approved_at", nullptr}};
}

// Chooses each seeded draft's state from its id, and the order of the tests matters: complete_id
// is compared first and so overrides the id's usual role. With 236687 that draft is complete,
// 236696 has an album but no song, 236693 and 236175 are unknown, and the rest are refused.
std::map<std::string, SimDraft> seeded_template_drafts(std::int64_t complete_id) {
  constexpr const char* kNoRight = "无权查看该草稿";
  // With 0 the two partly filled drafts are refused as well, while 236693 and 236175 stay unknown
  // and so answer 404, not 403.
  const bool none_readable = complete_id == 0;
  std::map<std::string, SimDraft> drafts;
  for (const std::int64_t id : SEEDED_TEMPLATE_IDS) {
    SimDraft draft;
    if (id == complete_id) {
      draft = readable(template_model(id, true, true));
    } else if (id == 236696 && !none_readable) {
      draft = readable(template_model(id, true, false));
    } else if (id == 236687 && !none_readable) {
      draft = readable(template_model(id, false, true));
    } else if (id == 236693 || id == 236175) {
      continue;  // unknown: detail reads answer "草稿不存在"
    } else {
      draft = refused(kNoRight);
    }
    // The decimal text matches the id query of a detail call directly.
    drafts[std::to_string(id)] = std::move(draft);
  }
  return drafts;
}

}  // namespace norta::sim
