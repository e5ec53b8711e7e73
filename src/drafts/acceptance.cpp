#include "drafts/acceptance.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "common/render_value.h"
#include "drafts/field_rules.h"
#include "drafts/first_step_model.h"
#include "hikoon/draft_calls.h"
#include "hikoon/envelope.h"

namespace norta {
namespace {

const Json& null_value() {
  static const Json value;
  return value;
}

const Json& empty_object() {
  static const Json value = Json::object();
  return value;
}

const Json& empty_array() {
  static const Json value = Json::array();
  return value;
}

// The member `key` of `object`, null when absent.
const Json& member(const Json& object, std::string_view key) {
  const Json* value = find_member(object, key);
  return value ? *value : null_value();
}

// The object member `key` of `object`: an empty object when absent; throws the JSON library's
// type_error when present but not an object.
const Json& object_member(const Json& object, std::string_view key) {
  const Json* value = find_member(object, key);
  return value ? require_object(*value) : empty_object();
}

// A value read as "" when empty: null, false, numerically 0 or "". An empty array or object is
// not empty here.
Json or_empty_text(const Json& value) {
  const bool empty = value.is_null() || is_numeric_zero(&value) ||
                     (value.is_string() && value.get_ref<const std::string&>().empty());
  return empty ? Json("") : value;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

std::string ordinal(std::size_t index) { return "第" + std::to_string(index + 1) + "首"; }

}  // namespace

std::vector<std::string> acceptance_problems(const Json& draft, const DraftExpectations& expected) {
  require_object(draft);
  const Json* song_list = find_member(draft, "songList");
  const Json& songs = is_truthy(song_list) ? require_array(*song_list) : empty_array();
  for (const Json& song : songs) require_object(song);
  const Json& first = songs.empty() ? empty_object() : songs.front();
  const Json& album = object_member(draft, "album");
  const std::size_t audio_count = expected.audio_names.size();
  const Json brand(expected.brand);
  const Json language(expected.language);

  std::vector<std::string> problems;
  const auto check = [&problems](bool passed, std::string problem) {
    if (!passed) problems.push_back(std::move(problem));
  };

  check(songs.size() == audio_count,
        "歌曲数=" + std::to_string(songs.size()) + "，预期=" + std::to_string(audio_count));
  const Json& album_type = member(album, "album_type");
  check(json_equal(album_type, album_type_for_audio_count(std::to_string(audio_count))),
        "专辑类型=" + render_value(album_type));
  check(!songs.empty(), "歌曲列表为空");

  if (!songs.empty()) {
    const Json& pay_pattern = member(first, "pay_pattern");
    check(json_equal(pay_pattern, 3), "付费模式=" + render_value(pay_pattern));
    const Json& has_accom = member(first, "has_accom");
    check(json_equal(has_accom, 0), "发行伴奏=" + render_value(has_accom));
    check(is_truthy(member(first, "contract_files_id")), "上游版权合同未回读");
  }

  std::vector<std::string> incomplete;
  for (std::size_t i = 0; i < songs.size(); ++i) {
    const Json& complete = member(songs[i], "contract_complete");
    if (!json_equal(complete, 0)) incomplete.push_back(ordinal(i) + "=" + render_value(complete));
  }
  check(incomplete.empty(), "合同是否齐全未设为否：" + join(incomplete, "；"));

  if (!songs.empty()) {
    const Json& remark = member(first, "contract_remark");
    check(json_equal(or_empty_text(remark), expected.issue_remark),
          "备注未写入（=" + render_value(remark) + "）");
    check(is_truthy(member(object_member(first, "recording"), "copyright_map_id")),
          "脱敏合同未回读");
    const Json& lyrics_right = member(object_member(first, "origins"), "lyrics_right");
    check(json_equal(lyrics_right, expected.vocal_lyrics ? 2 : 0),
          "词著作权=" + render_value(lyrics_right));
    const Json& planer = member(first, "planer");
    check(json_equal(planer, Json::array({PLANNER})), "策划=" + render_value(planer));
  }

  const Json& brand_id = member(album, "brand_id");
  check(json_equal(brand_id, BRAND_ID), "发行口=" + render_value(brand_id));
  const Json& brand_show_name = member(album, "brand_show_name");
  check(json_equal(brand_show_name, brand),
        "外显厂牌=" + render_value(brand_show_name) + "，预期=" + expected.brand);

  std::vector<std::string> unsynced_owners;
  for (std::size_t i = 0; i < songs.size(); ++i) {
    for (const std::string_view section : COPYRIGHT_BLOCKS) {
      const Json& name = member(object_member(songs[i], section), "original_copyright_name");
      if (!json_equal(name, brand)) {
        unsynced_owners.push_back(ordinal(i) + "/" + std::string(section) + "=" +
                                  render_value(name));
      }
    }
  }
  check(unsynced_owners.empty(), "原始版权公司未同步：" + join(unsynced_owners, "；"));

  const std::string selected = std::to_string(expected.language);
  const Json& album_language = member(album, "language");
  check(json_equal(album_language, language),
        "专辑语言=" + render_value(album_language) + "，预期=" + selected);
  std::vector<std::string> song_languages;
  for (const Json& song : songs) {
    const Json& song_language = member(song, "language");
    if (!json_equal(song_language, language)) song_languages.push_back(render_value(song_language));
  }
  check(song_languages.empty(),
        "歌曲语言未同步=" + join(song_languages, ",") + "，预期=" + selected);

  std::vector<std::string> mismatches;
  const std::size_t compared = std::min(audio_count, songs.size());
  for (std::size_t i = 0; i < compared; ++i) {
    const SongTitle track = song_name_and_version(expected.audio_names[i], expected.artist);
    const Json& name = member(songs[i], "name");
    const Json version = or_empty_text(member(songs[i], "version_note"));
    if (!json_equal(name, track.title) || !json_equal(version, track.version)) {
      mismatches.push_back(ordinal(i) + "=" + render_value(name) + "（" + render_value(version) +
                           "），预期=" + track.title + "（" + track.version + "）");
    }
  }
  check(mismatches.empty(), "歌曲名/版本错配：" + join(mismatches, "；"));
  return problems;
}

void accept_draft(HikoonSession& session, const DraftExpectations& expected) {
  const std::string album_id = render_value(expected.album_id);

  const Json answer = read_draft_detail(session, expected.album_id, DRAFT_DETAIL_ACTION);
  if (!envelope_accepted(answer)) {
    throw std::runtime_error("草稿详情验收失败：" +
                             envelope_message_or(answer, "未知错误", session.secrets()) +
                             "（album_id=" + album_id + "）");
  }
  const Json* data = envelope_data(answer);
  const std::vector<std::string> problems = acceptance_problems(data ? *data : answer, expected);
  if (!problems.empty()) {
    throw std::runtime_error("授权信息回读验收失败（album_id=" + album_id + "）：" +
                             join(problems, "；"));
  }

  const Json listed = list_pending_drafts(session, expected.song_name);
  const Json& rows = listed_draft_rows(listed);
  const bool present = std::any_of(rows.begin(), rows.end(), [&](const Json& row) {
    const Json* id = find_member(row, "id");
    return id != nullptr && render_value(*id) == album_id;
  });
  if (!present) throw std::runtime_error("草稿未出现在待提交列表（album_id=" + album_id + "）");
}

}  // namespace norta
