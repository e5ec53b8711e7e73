// The draft workflow's steps in the order a run takes them (template, create, materials, update,
// read-back), with the look-up of a draft whose create answer was lost. Kept in one file of about
// 550 lines on purpose: a run reads top to bottom here, and its helpers are used nowhere else.
#include "drafts/workflow.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "common/ascii.h"
#include "common/errors.h"
#include "common/render_value.h"
#include "common/text.h"
#include "drafts/acceptance.h"
#include "drafts/artist_selection.h"
#include "drafts/first_step_model.h"
#include "hikoon/draft_calls.h"
#include "hikoon/envelope.h"
#include "hikoon/material_upload.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/http_client.h"
#include "platform/temp_folder.h"

namespace norta {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view CREATE_PATH = "/legal/new-issue/create";
constexpr std::string_view UPDATE_PATH = "/legal/new-issue/update";
constexpr std::string_view VOCAL_MARK = "带人声";
constexpr const char* ISSUE_TIME_FORMAT = "%Y-%m-%d %H:%M:%S";

// The members of "recording" that "lyrics" and "composing" take over, in this order.
constexpr std::string_view SHARED_COPYRIGHT_MEMBERS[] = {
    "copyright_start_time",
    "copyright_end_time",
    "auth_area",
    "auth_form",
    "auth_relationship",
    "first_period_day",
    "exclusive_rights_protection",
    "first_rights_protection",
    "rights_flag",
    "copyright_map_id",
    "copyright_mate_id",
    "can_cover",
    "can_cover_conditions",
    "original_copyright_name",
};

const std::vector<FormFile>& files_named(const FormFiles& files, std::string_view name) {
  static const std::vector<FormFile> none;
  const auto it = files.find(name);
  return it == files.end() ? none : it->second;
}

std::string id_text_or_empty(const std::optional<std::int64_t>& id) {
  return id ? std::to_string(*id) : std::string();
}

// The declared count must match the files received; 0 (or text that is no integer) declares
// nothing.
void check_audio_count(const std::string& declared_text, const std::vector<FormFile>& audio) {
  const std::optional<IntegerText> declared = parse_integer_text(declared_text);
  if (!declared || declared->sign() == 0) return;
  const std::optional<std::int64_t> value = declared->to_int64();
  if (value && *value == static_cast<std::int64_t>(audio.size())) return;
  // Every name, empty ones too: "" and "b.wav" give "、b.wav".
  std::string names;
  for (std::size_t i = 0; i < audio.size(); ++i) {
    if (i > 0) names += "、";
    names += audio[i].file_name;
  }
  if (names.empty()) names = "无";
  throw std::runtime_error("音频数量不一致：Norta 声明 " + declared->to_string() +
                           " 首，但连接器实际收到 " + std::to_string(audio.size()) + " 首（" +
                           names + "）。请重新选择整个素材文件夹后再保存。");
}

// The name under which the request's `index`-th file is written into its folder: the index and
// the form name's extension when that is 1 to 8 ASCII letters and digits, lower-cased. The form's
// name never reaches the file system: device names ("NUL", "COM1.wav"), stream suffixes
// ("a.wav:x"), trailing dots and blanks, separators, case-only differences and over-long names
// would otherwise make one file of two, a file elsewhere, or none at all on Windows.
std::string local_file_name(std::size_t index, std::string_view name) {
  std::string local = std::to_string(index);
  const std::string extension = file_extension(name);
  if (!extension.empty() && extension.size() <= 8 &&
      std::all_of(extension.begin(), extension.end(), [](char c) { return is_ascii_alnum(c); })) {
    local += "." + ascii_lower(extension);
  }
  return local;
}

// Renames `from` to `to`, trying again after the temporary folder's pauses while it fails: on
// Windows a virus scanner or an indexer may still hold a file that was just written.
void rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code error;
  std::filesystem::rename(from, to, error);
  for (const std::chrono::milliseconds pause : TempFolder::REMOVE_RETRY_PAUSES) {
    if (!error) return;
    std::this_thread::sleep_for(pause);
    std::filesystem::rename(from, to, error);
  }
  if (error) throw std::filesystem::filesystem_error("cannot rename file", from, to, error);
}

// Gives the request's `index`-th file the name made here, inside the request's folder (a rename,
// never a copy), then uploads and registers it under the form's name with the digests made while
// it was received, so the file is neither copied nor read to hash it. Returns the file id and
// where the file now is.
std::pair<std::int64_t, std::filesystem::path> upload_form_file(
    HikoonSession& session, const DraftEnvironment& environment, const std::filesystem::path& tmp,
    std::size_t index, const FormFile& file, const MaterialKind& kind) {
  const std::filesystem::path path = tmp / local_file_name(index, file.file_name);
  if (environment.place_file) {
    environment.place_file(file.path, path);
  } else {
    rename_file(file.path, path);
  }
  return {upload_and_register(session, path, file.file_name, kind, environment.upload_options,
                              &file.digests),
          path};
}

// The run's progress as the environment's reporter sees it: one report at a time, each with the
// bytes counted so far, so a late report never carries fewer bytes than an earlier one.
class RunProgress {
 public:
  explicit RunProgress(const DraftEnvironment& environment)
      : report_(environment.report_progress) {}

  void phase(std::string_view phase) {
    std::lock_guard lock(mutex_);
    state_.phase = phase;
    state_.file = 0;
    send();
  }

  void uploads(std::size_t files, std::uint64_t bytes_total) {
    std::lock_guard lock(mutex_);
    state_.files = files;
    state_.bytes_total = bytes_total;
  }

  void file(std::size_t number) {
    std::lock_guard lock(mutex_);
    state_.phase = "upload";
    state_.file = number;
    send();
  }

  void stored(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    state_.bytes_sent = std::min(state_.bytes_sent + bytes, state_.bytes_total);
    send();
  }

  // `environment` with the storage client telling this object of every stored part.
  DraftEnvironment reporting(const DraftEnvironment& environment) {
    DraftEnvironment copy = environment;
    if (report_)
      copy.upload_options.on_bytes_stored = [this](std::uint64_t bytes) { stored(bytes); };
    return copy;
  }

 private:
  void send() {
    if (report_) report_(state_);
  }

  const std::function<void(const DraftProgress&)>& report_;
  std::mutex mutex_;
  DraftProgress state_;
};

Json singers_array(const std::vector<SingerValue>& singers) {
  Json array = Json::array();
  for (const SingerValue& singer : singers) array.push_back(singer);
  return array;
}

Json album_id_of(const Json& create_answer) { return create_answer.at("data").at("album_id"); }

// The look-ups for a draft whose create answer was lost: the waits before each list call, a few
// seconds in all, for a create that Hikoon is still storing.
constexpr std::chrono::milliseconds LOOKUP_WAITS[] = {500ms, 1000ms, 1500ms, 2000ms};

std::vector<std::string> listed_ids(const Json& list_answer) {
  std::vector<std::string> ids;
  for (const Json& row : listed_draft_rows(list_answer)) {
    if (const Json* id = find_member(row, "id")) ids.push_back(render_value(*id));
  }
  return ids;
}

std::string text_member(const Json& object, std::string_view name) {
  const Json* value = find_member(object, name);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

// A transport failure after which the create may have reached Hikoon. A failure to connect (TLS
// and a proxy's refusal included) ends before the request is sent.
bool create_may_have_arrived(const TransportError& error) {
  switch (error.kind()) {
    case TransportError::Kind::kConnect:
    case TransportError::Kind::kTls:
    case TransportError::Kind::kProxyAuthentication:
      return false;
    case TransportError::Kind::kTimeout:
    case TransportError::Kind::kOther:
      return true;
  }
  return true;
}

// Sends the create once and returns the new album id. A refusal in an envelope fails with
// `saved` left not saved; a lost answer makes `saved` unknown and looks the draft up, failing
// with the lost answer's own failure when the look-up does not settle it.
Json create_draft(HikoonSession& session, const DraftEnvironment& environment, const Json& create,
                  DraftSaved& saved) {
  const Json& album = create.at("album");
  const std::string album_name = text_member(album, "album_name");
  const std::string song_name = text_member(create.at("songList").at(0), "name");
  const std::vector<std::string> before = listed_ids(list_pending_drafts(session, album_name));

  std::exception_ptr lost;
  try {
    const HttpResponse response =
        session.post_json(CREATE_PATH, write_json(create), 60s, HikoonSession::Delivery::kOnce);
    saved = DraftSaved::unknown();
    const Json created = hikoon_json(response, "创建专辑");
    if (created.is_object() && !envelope_accepted(created)) {
      saved = DraftSaved::not_saved();
      throw std::runtime_error(
          envelope_message_or(created, "Hikoon 拒绝保存草稿", session.secrets()));
    }
    Json album_id = album_id_of(created);
    saved = DraftSaved::saved(album_id);
    return album_id;
  } catch (const TransportError& error) {
    if (!create_may_have_arrived(error)) throw;
    lost = std::current_exception();
  } catch (...) {
    if (saved.state != DraftSaved::State::kUnknown) throw;
    lost = std::current_exception();
  }

  saved = DraftSaved::unknown();
  const auto sleep = environment.sleep ? environment.sleep : [](std::chrono::milliseconds wait) {
    std::this_thread::sleep_for(wait);
  };
  for (const std::chrono::milliseconds wait : LOOKUP_WAITS) {
    sleep(wait);
    std::optional<Json> found;
    try {
      found =
          new_draft_row_id(before, list_pending_drafts(session, album_name), album_name, song_name);
    } catch (const std::exception&) {
      continue;  // a list call that failed settles nothing; the next try may
    }
    if (found) {
      saved = DraftSaved::saved(*found);
      return *found;
    }
  }
  std::rethrow_exception(lost);
}

std::string issue_time_now(const DraftEnvironment& environment) {
  const auto now = environment.now ? environment.now() : std::chrono::system_clock::now();
  return format_local_time(now, ISSUE_TIME_FORMAT);
}

void claim_lyric_right(Json& origins) {
  origins["lyrics_right"] = 2;
  origins["lyrics_right_type"] = 1;
  origins["lyrics_right_date"] = "";
  origins["lyrics_right_rate"] = 100;
}

}  // namespace

std::optional<Json> new_draft_row_id(const std::vector<std::string>& before_ids, const Json& after,
                                     std::string_view album_name, std::string_view song_name) {
  std::optional<Json> found;
  for (const Json& row : listed_draft_rows(after)) {
    const Json* id = find_member(row, "id");
    if (id == nullptr || id->is_null()) continue;
    if (std::find(before_ids.begin(), before_ids.end(), render_value(*id)) != before_ids.end()) {
      continue;
    }
    const Json* row_album = find_member(row, "album_name");
    const Json* row_song = find_member(row, "song_name");
    if (row_album && !row_album->is_null() && *row_album != Json(album_name)) continue;
    if (row_song && !row_song->is_null() && *row_song != Json(song_name)) continue;
    if (found) return std::nullopt;  // two new drafts of that name: which one is this run's?
    found = *id;
  }
  return found;
}

Json copied_song(const Json& song, std::int64_t audio_id, std::string_view filename,
                 std::string_view artist, bool vocal_lyrics) {
  Json copy = song;
  for (const char* member :
       {"id", "album_id", "global_id", "issue_song_id", "created_at", "updated_at"}) {
    copy.erase(member);
  }
  for (const char* block : {"origins", "recording", "lyrics", "composing"}) {
    const auto it = copy.find(block);
    if (it != copy.end() && it->is_object()) {
      it->erase("id");
      it->erase("issue_song_id");
    }
  }
  const SongTitle title = song_name_and_version(filename, artist);
  copy["name"] = title.title;
  copy["version_note"] = title.version;
  copy["audio_file_id"] = audio_id;
  copy["expanded"] = true;
  if (vocal_lyrics) claim_lyric_right(copy["origins"]);
  return copy;
}

Json draft_update_body(const Json& read_answer, const DraftFields& fields,
                       const DraftMaterials& materials, const std::vector<SingerValue>& singers,
                       std::string_view stamper, std::string_view issue_time) {
  const Json* data = envelope_data(read_answer);
  Json body = data ? *data : read_answer;
  // Blocks that are present but not objects (null among them) fail as on the create path, before
  // anything is set.
  require_object(body.at("album"));
  require_object(body.at("songList").at(0));
  for (const char* block : {"origins", "recording", "lyrics", "composing"}) {
    require_object(body.at("songList").at(0).at(block));
  }
  body.erase("last_approve");
  apply_draft_envelope(body);
  Json& album = body.at("album");
  Json& songs = body.at("songList");
  Json& song = songs.at(0);

  const std::int64_t language = primary_language(fields.languages);
  const SongTitle first = song_name_and_version(materials.audio.front().name, fields.artist);
  const std::string brand = release_brand(fields.brand);
  const MaterialIds& ids = materials.ids;
  const Json time(issue_time);

  album["cover_map_id"] = id_or_null(ids.cover);
  album["issued_time"] = time;
  album["online_time"] = time;
  album["stamper"] = stamper;
  album["brand_id"] = BRAND_ID;
  album["brand_show_name"] = brand;
  album["subject_no"] = SUBJECT_NO;
  album["language"] = language;
  album["tme_singers"] = singers_array(singers);

  song["name"] = first.title;
  song["version_note"] = first.version;
  song["singer"] = fields.artist;
  song["audio_file_id"] = id_or_null(ids.audio);
  song["txt_file_id"] = id_or_null(ids.lyrics);
  song["lyric_type"] = ids.lyrics ? 1 : 0;
  song["lyric_head"] = ids.lyrics ? materials.lyrics.head : std::string();
  song["lyric"] = ids.lyrics ? materials.lyrics.body : std::string();
  song["contract_files_id"] = id_text_or_empty(ids.contract);
  song["contract_complete"] = 0;
  song["contract_remark"] = fields.issue_remark.empty() ? Json(nullptr) : Json(fields.issue_remark);
  song["issued_time"] = time;
  song["online_time"] = time;
  song["stamper"] = stamper;
  song["pay_pattern"] = 3;
  song["ad_flag"] = 1;
  song["need_fans"] = 0;
  song["has_accom"] = 0;
  song["accom_version_note"] = "";
  song["accom_audio_file_id"] = nullptr;
  song["accom_no_file_id"] = nullptr;
  song["brand_id"] = BRAND_ID;
  song["subject_no"] = SUBJECT_NO;
  song["language"] = language;
  song["planer"] = Json::array({PLANNER});
  song["tme_singers"] = singers_array(singers);

  Json& origins = require_object(song.at("origins"));
  origins["lyrics_right"] = 0;
  origins["lyrics_right_type"] = 0;
  origins["lyrics_right_rate"] = 0;
  origins["tape_right_rate"] = 100;
  origins["tune_right_rate"] = 100;
  origins["performer_right_rate"] = 100;
  if (materials.vocal_lyrics) claim_lyric_right(origins);

  Json& recording = require_object(song.at("recording"));
  recording["copyright_map_id"] = id_or_null(ids.contract);
  recording["copyright_start_time"] = time;
  recording["copyright_end_time"] = COPYRIGHT_END_DATE;
  recording["original_copyright_name"] = brand;
  for (const char* name : {"lyrics", "composing"}) {
    Json& block = require_object(song.at(name));
    for (const std::string_view member : SHARED_COPYRIGHT_MEMBERS) {
      const Json* value = find_member(recording, member);
      block[std::string(member)] = value ? *value : Json(nullptr);
    }
    block["lyrics_share"] = 100;
  }

  // Copies are made of the first song as it now stands; appending may move it.
  const Json first_song = song;
  for (std::size_t i = 1; i < materials.audio.size(); ++i) {
    songs.push_back(copied_song(first_song, materials.audio[i].id, materials.audio[i].name,
                                fields.artist, materials.vocal_lyrics));
  }
  body.at("album")["album_type"] =
      album_type_for_audio_count(std::to_string(materials.audio.size()));
  return body;
}

Json _do_draft_work(const DraftEnvironment& environment, DraftFields& fields,
                    const FormFiles& form_files, const std::filesystem::path& tmp) {
  DraftSaved saved;
  return _do_draft_work(environment, fields, form_files, tmp, saved);
}

Json _do_draft_work(const DraftEnvironment& environment, DraftFields& fields,
                    const FormFiles& form_files, const std::filesystem::path& tmp,
                    DraftSaved& saved) {
  saved = DraftSaved::not_saved();
  RunProgress progress(environment);
  {
    const std::vector<FormFile>& audio = files_named(form_files, "audio");
    std::size_t file_count = audio.size();
    std::uint64_t bytes_total = 0;
    for (const FormFile& file : audio) bytes_total += file.size;
    for (const char* key : {"cover", "lyrics", "contract"}) {
      const std::vector<FormFile>& files = files_named(form_files, key);
      if (!files.empty()) {
        ++file_count;
        bytes_total += files.front().size;
      }
    }
    progress.uploads(file_count, bytes_total);
  }
  progress.phase("login");
  HikoonSession session = environment.open_session();
  const std::vector<SingerValue> singers =
      selected_hikoon_singers(fields.artist, fields.selected_artists);

  const std::vector<FormFile>& audio = files_named(form_files, "audio");
  if (audio.empty()) throw std::runtime_error("缺少audio文件");
  check_audio_count(fields.audio_count, audio);

  const DraftEnvironment uploading = progress.reporting(environment);

  DraftMaterials materials;
  std::size_t file_number = 0;
  for (std::size_t i = 0; i < audio.size(); ++i) {
    progress.file(++file_number);
    const std::int64_t id =
        upload_form_file(session, uploading, tmp, i, audio[i], MaterialKind::audio()).first;
    materials.audio.push_back({id, audio[i].file_name});
  }
  materials.ids.audio = materials.audio.front().id;
  fields.audio_count = std::to_string(audio.size());

  const std::pair<const char*, MaterialKind> others[] = {{"cover", MaterialKind::cover()},
                                                         {"lyrics", MaterialKind::lyrics()},
                                                         {"contract", MaterialKind::contract()}};
  std::size_t next_index = audio.size();
  std::filesystem::path lyrics_path;
  for (const auto& [key, kind] : others) {
    const std::vector<FormFile>& files = files_named(form_files, key);
    if (files.empty()) {
      if (std::string_view(key) == "cover") throw std::runtime_error("缺少cover文件");
      continue;
    }
    progress.file(++file_number);
    const auto [id, path] =
        upload_form_file(session, uploading, tmp, next_index++, files.front(), kind);
    if (std::string_view(key) == "cover") materials.ids.cover = id;
    if (std::string_view(key) == "lyrics") {
      materials.ids.lyrics = id;
      lyrics_path = path;
    }
    if (std::string_view(key) == "contract") materials.ids.contract = id;
  }

  const std::vector<FormFile>& lyrics = files_named(form_files, "lyrics");
  materials.vocal_lyrics =
      !lyrics.empty() && lyrics.front().file_name.find(VOCAL_MARK) != std::string::npos;
  if (fields.lyrics_mode == "txt-fill") {
    materials.lyrics =
        lyric_fields_from_txt(lyrics.empty() ? std::string() : read_file_bytes(lyrics_path));
  }

  progress.phase("template");
  const Json template_model = load_create_template(session);
  Json create =
      create_payload_from_template(template_model, fields, materials.ids, singers.front());
  Json& create_album = create.at("album");
  Json& create_song = create.at("songList").at(0);
  create_album["tme_singers"] = singers_array(singers);
  create_song["tme_singers"] = singers_array(singers);
  create_album["cover_map_id"] = nullptr;
  // The first step carries the template song's own material references; the new uploads go in
  // with the update.
  const Json& template_song = template_model.at("songList").at(0);
  for (const char* member : {"audio_file_id", "txt_file_id", "lyric_file_id", "lyric", "lyric_type",
                             "contract_files_id"}) {
    const Json* value = find_member(template_song, member);
    create_song[member] = value ? *value : Json(nullptr);
  }
  create_song["contract_complete"] = 0;

  progress.phase("create");
  const Json album_id = create_draft(session, environment, create, saved);
  const std::string album_id_text = render_value(album_id);

  progress.phase("update");
  const Json read = read_draft_detail(session, album_id, "读取新草稿");
  if (!envelope_accepted(read)) {
    throw std::runtime_error("无法读取新建草稿（album_id=" + album_id_text + "）");
  }

  const Json update = draft_update_body(read, fields, materials, singers, environment.stamper,
                                        issue_time_now(environment));
  const Json updated =
      hikoon_json(session.post_json(UPDATE_PATH, write_json(update), 60s), "保存授权信息");
  if (!envelope_accepted(updated)) {
    throw std::runtime_error(envelope_message_or(
        updated, "授权信息草稿保存失败（album_id=" + album_id_text + "）", session.secrets()));
  }

  DraftExpectations expected;
  expected.album_id = album_id;
  for (const UploadedAudio& file : materials.audio) expected.audio_names.push_back(file.name);
  expected.artist = fields.artist;
  expected.issue_remark = fields.issue_remark;
  expected.song_name = fields.song_name;
  expected.vocal_lyrics = materials.vocal_lyrics;
  expected.brand = release_brand(fields.brand);
  expected.language = primary_language(fields.languages);
  progress.phase("verify");
  accept_draft(session, expected);
  return album_id;
}

}  // namespace norta
