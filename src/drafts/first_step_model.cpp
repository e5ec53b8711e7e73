#include "drafts/first_step_model.h"

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/render_value.h"
#include "drafts/field_rules.h"
#include "hikoon/draft_calls.h"
#include "hikoon/envelope.h"

namespace norta {
namespace {

constexpr std::int64_t BUILT_IN_SONG_ID = 20831124;

// Members of a template that belong to the account that saved it, not to the new release.
constexpr std::string_view ACCOUNT_ALBUM_MEMBERS[] = {
    "id",          "company_id",      "user_id",    "global_id",  "master_id",
    "approval_id", "approval_reason", "created_at", "updated_at", "user",
    "brand",       "subject",         "cover"};
constexpr std::string_view ACCOUNT_SONG_MEMBERS[] = {
    "id",           "user_id",    "company_id",      "album_id",
    "open_song_id", "global_id",  "approval_reason", "issue_song_id",
    "user",         "accom_song", "project"};

Json built_in_album() {
  return Json::object({{"album_name", ""},
                       {"subject_no", SUBJECT_NO},
                       {"brand_id", nullptr},
                       {"singer", ""},
                       {"album_type", "single"},
                       {"status", "DRAFT"},
                       {"album_area", 1},
                       {"language", DEFAULT_LANGUAGE},
                       {"cover_map_id", nullptr},
                       {"brand_show_name", DEFAULT_BRAND},
                       {"issued_time", nullptr},
                       {"online_time", nullptr},
                       {"issue_remark", nullptr},
                       {"from", "legal"},
                       {"introduction", INTRODUCTION_TEXT},
                       {"first_genre", 2},
                       {"second_genre", 226},
                       {"stamper", nullptr},
                       {"tme_singers", Json::array()}});
}

Json built_in_origins() {
  Json origins = Json::object({{"id", 576060}, {"issue_song_id", BUILT_IN_SONG_ID}});
  struct Right {
    std::string_view name;
    int right, type, rate;
  };
  constexpr Right rights[] = {
      {"lyrics", 0, 0, 0}, {"tune", 2, 1, 100}, {"performer", 2, 1, 100}, {"tape", 2, 1, 100}};
  for (const Right& r : rights) {
    const std::string name(r.name);
    origins[name + "_right"] = r.right;
    origins[name + "_right_date"] = nullptr;
    origins[name + "_right_type"] = r.type;
    origins[name + "_right_rate"] = r.rate;
  }
  return origins;
}

// One copyright block: the shared base, then the block's own id, song id and type appended.
Json built_in_copyright_block(std::int64_t id, int type) {
  Json block = Json::object({{"copyright_start_time", nullptr},
                             {"copyright_end_time", COPYRIGHT_END_DATE},
                             {"auth_area", 0},
                             {"auth_form", nullptr},
                             {"auth_relationship", nullptr},
                             {"first_period_day", nullptr},
                             {"exclusive_rights_protection", nullptr},
                             {"first_rights_protection", nullptr},
                             {"lyrics_share", nullptr},
                             {"rights_flag", nullptr},
                             {"copyright_map_id", nullptr},
                             {"copyright_mate_id", nullptr},
                             {"can_cover", 2},
                             {"can_cover_conditions", nullptr},
                             {"original_copyright_name", DEFAULT_BRAND}});
  block["id"] = id;
  block["issue_song_id"] = BUILT_IN_SONG_ID;
  block["type"] = type;
  return block;
}

Json built_in_song() {
  Json recording = built_in_copyright_block(1729200, 1);
  recording["auth_form"] = 1;
  recording["auth_relationship"] = 1;
  recording["rights_flag"] = 1;
  return Json::object({{"id", BUILT_IN_SONG_ID},
                       {"subject_no", SUBJECT_NO},
                       {"name", ""},
                       {"project_id", nullptr},
                       {"subtitle", nullptr},
                       {"version", 1},
                       {"version_note", ""},
                       {"language", DEFAULT_LANGUAGE},
                       {"issued_time", nullptr},
                       {"online_time", nullptr},
                       {"first_genre", 2},
                       {"second_genre", 226},
                       {"status", "DRAFT"},
                       {"singer", ""},
                       {"batch_no", nullptr},
                       {"pay_pattern", 3},
                       {"ad_flag", 1},
                       {"has_accom", 1},
                       {"is_ai", 0},
                       {"issue_other_plats", nullptr},
                       {"accom_version_note", "伴奏"},
                       {"stamper", nullptr},
                       {"brand_id", nullptr},
                       {"need_fans", 0},
                       {"lyric_type", 1},
                       {"accom_lyric_sync", 1},
                       {"audio_file_id", 3601642},
                       {"txt_file_id", 3601670},
                       {"lyric_file_id", nullptr},
                       {"lyric_accom_file_id", nullptr},
                       {"lyric_trans_file", nullptr},
                       {"lyric_trans_accom_file", nullptr},
                       {"accom_audio_file_id", nullptr},
                       {"accom_no_file_id", nullptr},
                       {"contract_files_id", nullptr},
                       {"contract_complete", 0},
                       {"contract_remark", nullptr},
                       {"lyricist", Json::array()},
                       {"composer", Json::array()},
                       {"arranger", Json::array()},
                       {"producer", Json::array()},
                       {"planer", Json::array()},
                       {"tme_singers", Json::array()},
                       {"origins", built_in_origins()},
                       {"recording", std::move(recording)},
                       {"lyrics", built_in_copyright_block(1729201, 2)},
                       {"composing", built_in_copyright_block(1729202, 3)},
                       {"platforms", Json::array()}});
}

// A readable template: an accepted detail answer whose "data" has a non-empty "album" and
// "songList".
const Json* qualifying_template(const Json& answer) {
  if (!envelope_accepted(answer)) return nullptr;
  const Json* data = find_member(answer, "data");
  if (data == nullptr || !is_truthy(find_member(*data, "album")) ||
      !is_truthy(find_member(*data, "songList"))) {
    return nullptr;
  }
  return data;
}

// Hikoon answers every call with an object; any other JSON fails the draft.
const Json& require_answer_object(const Json& answer, std::string_view action) {
  if (!answer.is_object()) throw std::runtime_error(std::string(action) + "的回答不是 JSON 对象");
  return answer;
}

Json text_or_null(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

}  // namespace

Json id_or_null(const std::optional<std::int64_t>& id) { return id ? Json(*id) : Json(nullptr); }

void apply_draft_envelope(Json& body) {
  body["from"] = "legal";
  body["draft"] = 1;
  body["is_manager"] = 1;
  body["tag"] = "manage";
  body["scene"] = "all";
  body["songs_del"] = Json::array();
  body["singer_sources"] = Json::array();
  body["groupList"] = Json::array();
}

Json fallback_create_template() {
  return Json::object({{"album", built_in_album()},
                       {"songList", Json::array({built_in_song()})},
                       {"groupList", Json::array()}});
}

Json load_create_template(HikoonSession& session) {
  std::vector<Json> candidates(CREATE_TEMPLATE_IDS.begin(), CREATE_TEMPLATE_IDS.end());
  const Json listed = list_pending_drafts(session);
  for (const Json& row : listed_draft_rows(require_answer_object(listed, DRAFT_LIST_ACTION))) {
    const Json* id = find_member(row, "id");
    if (is_truthy(id)) candidates.push_back(*id);
  }

  std::set<std::string> tried;
  for (const Json& candidate : candidates) {
    if (!tried.insert(render_value(candidate)).second) continue;
    const Json answer = read_draft_detail(session, candidate, DRAFT_DETAIL_ACTION);
    if (const Json* data =
            qualifying_template(require_answer_object(answer, DRAFT_DETAIL_ACTION))) {
      return *data;
    }
  }
  return fallback_create_template();
}

Json create_payload_from_template(const Json& template_model, const DraftFields& fields,
                                  const MaterialIds& files, const SingerValue& singer) {
  Json body = template_model;
  Json& songs = body.at("songList");
  if (songs.is_array() && songs.size() > 1) songs.erase(songs.begin() + 1, songs.end());
  Json& album = body.at("album");
  Json& song = songs.at(0);

  for (const std::string_view member : ACCOUNT_ALBUM_MEMBERS) album.erase(std::string(member));
  for (const std::string_view member : ACCOUNT_SONG_MEMBERS) song.erase(std::string(member));

  const std::string& title = fields.song_name;
  const std::int64_t language = primary_language(fields.languages);
  const std::string brand = release_brand(fields.brand);

  album["album_name"] = fields.album_name.empty() ? title : fields.album_name;
  album["singer"] = fields.artist;
  album["subject_no"] = SUBJECT_NO;
  album["brand_show_name"] = brand;
  album["brand_id"] = BRAND_ID;
  album["album_type"] = album_type_for_audio_count(fields.audio_count);
  album["language"] = language;
  album["cover_map_id"] = id_or_null(files.cover);
  album["introduction"] = INTRODUCTION_TEXT;
  album["issue_remark"] = text_or_null(fields.issue_remark);
  album["status"] = "DRAFT";
  album["tme_singers"] = Json::array({singer});

  song["name"] = title;
  song["version_note"] = fields.subtitle;
  song["singer"] = fields.artist;
  song["language"] = language;
  song["status"] = "DRAFT";
  song["pay_pattern"] = 3;
  song["ad_flag"] = 1;
  song["need_fans"] = 0;
  song["has_accom"] = 0;
  song["accom_version_note"] = "";
  song["audio_file_id"] = id_or_null(files.audio);
  song["txt_file_id"] = id_or_null(files.lyrics);
  song["lyric_type"] = files.lyrics.value_or(0) != 0 ? 1 : 0;
  song["contract_files_id"] = files.contract ? std::to_string(*files.contract) : std::string();
  song["contract_complete"] = 0;
  song["lyricist"] = split_credit_people(fields.lyricist, fields.artist);
  song["composer"] = split_credit_people(fields.composer, fields.artist);
  song["tme_singers"] = Json::array({singer});

  for (const std::string_view block : COPYRIGHT_BLOCKS) {
    require_object(song.at(std::string(block)))["original_copyright_name"] = brand;
  }

  apply_draft_envelope(body);
  return body;
}

}  // namespace norta
