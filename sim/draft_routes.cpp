// Hikoon's draft calls: GET /legal/new-issue/detail reads a stored draft, POST
// /legal/new-issue/create stores a first-step model as a new draft (and lists it), POST
// /legal/new-issue/update replaces a draft with the full model sent.
//
// Create is strict about the first-step shape, as Hikoon is: a body that lacks a member of the
// complete model, or carries a wrong envelope, is refused with HTTP 400 naming the member. Stored
// drafts keep what was sent, without the envelope members, with the service's own members added:
// ids on the album, the songs and their rights objects, and "last_approve".
#include <algorithm>
#include <string>
#include <variant>

#include "common/render_value.h"
#include "sim/routes.h"
#include "sim/sim_state.h"

namespace norta::sim {
namespace {

// Paths are compared whole in handle_draft_route, so a longer path or one with a trailing slash is
// not taken by this module.
constexpr std::string_view kDetailPath = "/legal/new-issue/detail";
constexpr std::string_view kCreatePath = "/legal/new-issue/create";
constexpr std::string_view kUpdatePath = "/legal/new-issue/update";
constexpr const char* kUnknownDraft = "草稿不存在";

// Members of a write body that belong to the request, not to the draft ("groupList" is both).
constexpr std::string_view kEnvelopeOnly[] = {"from",  "draft",     "is_manager",    "tag",
                                              "scene", "songs_del", "singer_sources"};

// Every member of the first-step song, "id" aside.
// clang-format off
constexpr std::string_view kSongMembers[] = {
    "subject_no", "name", "project_id", "subtitle", "version", "version_note", "language",
    "issued_time", "online_time", "first_genre", "second_genre", "status", "singer", "batch_no",
    "pay_pattern", "ad_flag", "has_accom", "is_ai", "issue_other_plats", "accom_version_note",
    "stamper", "brand_id", "need_fans", "lyric_type", "accom_lyric_sync", "audio_file_id",
    "txt_file_id", "lyric_file_id", "lyric_accom_file_id", "lyric_trans_file",
    "lyric_trans_accom_file", "accom_audio_file_id", "accom_no_file_id", "contract_files_id",
    "contract_complete", "contract_remark", "lyricist", "composer", "arranger", "producer",
    "planer", "tme_singers", "origins", "recording", "lyrics", "composing", "platforms"};
// clang-format on

constexpr std::string_view kCopyrightBlocks[] = {"recording", "lyrics", "composing"};
// The parts of a song that get their own ids in assign_song_ids. "origins" is among them but not
// in kCopyrightBlocks, because create asks no "original_copyright_name" of it.
constexpr std::string_view kSongParts[] = {"origins", "recording", "lyrics", "composing"};

// Gives the key under which a draft is stored. It has to equal the text a detail call sends as its
// id query and the std::to_string form used for the seeded drafts, or a stored draft could not be
// found again.
std::string id_text(const Json& id) { return render_value(id); }

// The helpers from here to is_object take the pointer from find_member and count a null pointer,
// meaning an absent member, as a failed check. Callers therefore need no separate presence test.
bool is_text(const Json* value, std::string_view expected) {
  return value && value->is_string() && value->get_ref<const std::string&>() == expected;
}

bool is_non_empty_text(const Json* value) {
  return value && value->is_string() && !value->get_ref<const std::string&>().empty();
}

// Only a JSON integer passes: 1 is accepted for an expected 1, while 1.0, "1" and true are not.
bool is_integer(const Json* value, std::int64_t expected) {
  return value && value->is_number_integer() && value->get<std::int64_t>() == expected;
}

bool is_empty_array(const Json* value) { return value && value->is_array() && value->empty(); }

bool is_object(const Json* value) { return value && value->is_object(); }

// Builds the one refusal wording for absent and wrong members alike; the caller passes the full
// path, such as "album.singer".
std::string bad_member(std::string_view member) {
  return "missing or bad member: " + std::string(member);
}

// The refusal text of a write body whose envelope is not the draft envelope, or std::nullopt.
std::optional<std::string> envelope_problem(const Json& body) {
  // Must come first: the member lookups below, and those of album_problem and first_song_problem,
  // rely on the body being an object.
  if (!body.is_object()) return "body must be a JSON object";
  if (!is_text(find_member(body, "from"), "legal")) return bad_member("from");
  // "draft" 1 keeps the album a draft; anything else would ask for a review.
  if (!is_integer(find_member(body, "draft"), 1)) return bad_member("draft");
  if (!is_integer(find_member(body, "is_manager"), 1)) return bad_member("is_manager");
  if (!is_text(find_member(body, "tag"), "manage")) return bad_member("tag");
  if (!is_text(find_member(body, "scene"), "all")) return bad_member("scene");
  // These must be present as arrays and hold nothing; leaving one out is refused just like a
  // filled one.
  for (std::string_view name : {"songs_del", "singer_sources", "groupList"}) {
    if (!is_empty_array(find_member(body, name))) return bad_member(name);
  }
  return std::nullopt;
}

// Checks the album of a create body and returns the text for the first member that fails, in the
// order tested here, or std::nullopt. The body must already be known to be an object. Update does
// not call this, so a draft's album can later take values that create would refuse.
std::optional<std::string> album_problem(const Json& body) {
  const Json* album = find_member(body, "album");
  if (!is_object(album)) return bad_member("album");
  const auto member = [album](std::string_view name) { return find_member(*album, name); };
  for (std::string_view name : {"album_name", "singer"}) {
    if (!is_non_empty_text(member(name))) return bad_member("album." + std::string(name));
  }
  if (!is_text(member("subject_no"), "KQDWRT")) return bad_member("album.subject_no");
  // The same brand id and "subject_no" appear in the template album of sim/draft_templates.cpp;
  // change both places together, or an album copied from a template no longer passes create.
  if (!is_integer(member("brand_id"), 3624710)) return bad_member("album.brand_id");
  const Json* type = member("album_type");
  if (!is_text(type, "single") && !is_text(type, "ep") && !is_text(type, "album")) {
    return bad_member("album.album_type");
  }
  if (!is_text(member("status"), "DRAFT")) return bad_member("album.status");
  // Any integer is accepted here, since only the type is checked.
  const Json* language = member("language");
  if (!language || !language->is_number_integer()) return bad_member("album.language");
  const Json* singers = member("tme_singers");
  if (!singers || !singers->is_array() || singers->empty()) return bad_member("album.tme_singers");
  for (std::size_t i = 0; i < singers->size(); ++i) {
    // The singer id must be text: "1093377" passes and the number 1093377 does not. With a bad
    // second singer the refusal names album.tme_singers[1].singer_id, counting from 0.
    if (!is_non_empty_text(find_member((*singers)[i], "singer_id"))) {
      return bad_member("album.tme_singers[" + std::to_string(i) + "].singer_id");
    }
  }
  return std::nullopt;
}

// Checks that a create body holds exactly one song with the complete member set. Like
// album_problem it stops at the first failure, and it needs a body already known to be an object.
std::optional<std::string> first_song_problem(const Json& body) {
  const Json* songs = find_member(body, "songList");
  if (!songs || !songs->is_array() || songs->size() != 1) return bad_member("songList");
  const Json& song = songs->front();
  const std::string prefix = "songList[0].";
  if (!song.is_object()) return bad_member("songList[0]");
  // A new song has no id yet; assign_song_ids hands one out when the draft is stored. This also
  // refuses a song copied unchanged from a detail answer.
  if (song.contains("id")) return "unexpected member: " + prefix + "id";
  for (std::string_view name : kSongMembers) {
    // Only presence counts here, so a member sent as null, such as "subtitle": null, passes. The
    // members with a stricter rule are tested below.
    if (!song.contains(name)) return bad_member(prefix + std::string(name));
  }
  // Indexing the const song is valid only because the loop above proved the member present; on a
  // missing key it would be undefined behaviour. "origins" and each name in kCopyrightBlocks must
  // therefore stay in kSongMembers.
  if (!song["origins"].is_object()) return bad_member(prefix + "origins");
  for (std::string_view block : kCopyrightBlocks) {
    const Json& value = song[std::string(block)];
    if (!value.is_object()) return bad_member(prefix + std::string(block));
    if (!is_non_empty_text(find_member(value, "original_copyright_name"))) {
      return bad_member(prefix + std::string(block) + ".original_copyright_name");
    }
  }
  return std::nullopt;
}

// The refusal text of a create body that is not a complete first-step model, or std::nullopt.
std::optional<std::string> first_step_problem(const Json& body) {
  // The envelope check goes first because it also establishes that the body is an object, which
  // the two later checks take for granted.
  if (auto problem = envelope_problem(body)) return problem;
  if (auto problem = album_problem(body)) return problem;
  return first_song_problem(body);
}

// The draft to store from a write body: "album", "songList", "groupList" first, then the body's
// other members in order, without the envelope members, with a fresh "last_approve" last.
Json stored_model(const Json& body) {
  Json model = Json::object();
  // Copying these first fixes their place at the front; the loop below then skips them through its
  // model.contains test.
  for (const char* name : {"album", "songList", "groupList"}) {
    if (body.contains(name)) model[name] = body[name];
  }
  for (const auto& [name, value] : body.items()) {
    const bool envelope = std::find(std::begin(kEnvelopeOnly), std::end(kEnvelopeOnly), name) !=
                          std::end(kEnvelopeOnly);
    // Only top-level names are filtered, so the body's "from" is dropped while a "from" inside the
    // album stays. A "last_approve" the client sends back from an earlier detail read is ignored,
    // because the service sets its own.
    if (!envelope && !model.contains(name) && name != "last_approve") model[name] = value;
  }
  model["last_approve"] = last_approve_member();
  return model;
}

// Gives every song of `model` lacking them an "id" and "album_id", and its rights objects an "id"
// and "issue_song_id". With state.mutex held (the id counters).
void assign_song_ids(Json& model, const Json& album_id, HikoonSim::State& state) {
  // Indexing adds a null "songList" when there is none, which the next line then leaves alone.
  // Create and update have both checked for an array before they get here.
  Json& songs = model["songList"];
  if (!songs.is_array()) return;
  for (Json& song : songs) {
    if (!song.is_object()) continue;
    // An id already sent is kept, so an update leaves known songs their ids and numbers only the
    // added ones. Presence decides, so an "id" sent as null also stays.
    if (!song.contains("id")) song["id"] = state.next_song_id++;
    if (!song.contains("album_id")) song["album_id"] = album_id;
    for (std::string_view name : kSongParts) {
      const auto part = song.find(name);
      if (part == song.end() || !part->is_object()) continue;
      if (!part->contains("id")) (*part)["id"] = state.next_song_part_id++;
      // Needs the song's id from above, so the song must be numbered before its parts. With the
      // counters at 10 and 50, a new song with all four parts gets id 10, its parts get 50 to 53,
      // and each part points back to 10.
      if (!part->contains("issue_song_id")) (*part)["issue_song_id"] = song["id"];
    }
  }
}

// The album name and song names of `model`, for the list's keyword search.
std::vector<std::string> names_of(const Json& model) {
  std::vector<std::string> names;
  // Members that are absent or not text are skipped, so the result can hold fewer names than there
  // are songs.
  const auto add = [&names](const Json* name) {
    if (name && name->is_string()) names.push_back(name->get<std::string>());
  };
  if (const Json* album = find_member(model, "album")) add(find_member(*album, "album_name"));
  if (const Json* songs = find_member(model, "songList"); songs && songs->is_array()) {
    for (const Json& song : *songs) add(find_member(song, "name"));
  }
  return names;
}

// Accepts a null object pointer as well as a missing member and gives JSON null for both, so
// list_row writes the same keys for each draft, even one without an album or songs.
Json member_or_null(const Json* object, std::string_view name) {
  const Json* value = object ? find_member(*object, name) : nullptr;
  return value ? *value : Json(nullptr);
}

// The draft's row in the draft list.
Json list_row(const Json& album_id, const Json& model) {
  const Json* album = find_member(model, "album");
  const Json* songs = find_member(model, "songList");
  // The row shows one song name only, the first song's; an empty or missing list leaves it null.
  const Json* first_song =
      songs && songs->is_array() && !songs->empty() ? &songs->front() : nullptr;
  Json row = Json::object();
  row["id"] = album_id;
  row["album_name"] = member_or_null(album, "album_name");
  row["song_name"] = member_or_null(first_song, "name");
  row["singer"] = member_or_null(album, "singer");
  row["album_type"] = member_or_null(album, "album_type");
  row["status"] = member_or_null(album, "status");
  return row;
}

// Alters an updated model just before it is stored, as the test's settings ask, so that a later
// detail read differs from what was sent. The steps run in a fixed order and each sees the result
// of those before it.
void apply_store_faults(Json& model, const DraftStoreFaults& faults) {
  Json& songs = model["songList"];
  // Guarantees an array for the steps below, which index, reverse and erase without checking the
  // type again.
  if (!songs.is_array()) songs = Json::array();
  if (faults.drop_contract && !songs.empty() && songs[0].is_object()) {
    // Both places that refer to the contract are cleared, the song's file id and its recording's
    // map id. This runs before any reversal, so it hits the first song as sent.
    songs[0]["contract_files_id"] = "";
    if (Json& recording = songs[0]["recording"]; recording.is_object()) {
      recording["copyright_map_id"] = nullptr;
    }
  }
  if (faults.reset_language) {
    if (Json& album = model["album"]; album.is_object()) album["language"] = 9;
    for (Json& song : songs) {
      if (song.is_object()) song["language"] = 9;
    }
  }
  // Reversing comes before dropping, so with both set the song lost is the one sent first: A, B, C
  // becomes C, B, A and then C, B.
  if (faults.reverse_songs) std::reverse(songs.begin(), songs.end());
  if (faults.drop_last_song && !songs.empty()) songs.erase(songs.size() - 1);
  // Runs last, so the hook receives the model with the other faults already applied and has the
  // final say on what is stored.
  if (faults.edit) faults.edit(model);
}

// The parsed body, recorded in `bodies`, or the answer refusing a body that is not JSON.
std::variant<Json, SimResponse> parse_and_record(const SimRequest& request,
                                                 std::vector<Json> HikoonSim::State::*bodies,
                                                 HikoonSim::State& state) {
  // Parsing happens before the lock is taken; the mutex is held only to append the body and copy
  // it out.
  Json body;
  try {
    body = parse_json(request.body);
  } catch (const std::exception&) {
    return http_error(400, "body is not JSON");
  }
  // Recording precedes the callers' header and content checks, so a JSON body is kept for the test
  // even when the call is then refused.
  std::lock_guard lock(state.mutex);
  (state.*bodies).push_back(body);
  return body;
}

// To be called only when there is no readable model: a null draft gives 404 with the unknown-draft
// text, and a draft without a model gives 403 with its own message.
SimResponse refusal_of(const SimDraft* draft) {
  if (!draft) return envelope_response(404, kUnknownDraft);
  return envelope_response(403, draft->refusal);
}

// Answers a stored draft's model after checking the headers, then the id, then the scene; the
// first failure decides the refusal.
SimResponse detail(const SimRequest& request, HikoonSim::State& state) {
  if (auto refusal = check_standard_headers(request, state)) return *refusal;
  const std::optional<std::string> id = request.query("id");
  if (!id || id->empty()) return http_error(400, "missing query parameter: id");
  // The query value is optional, and an absent one also compares unequal to "all", so this refuses
  // both cases.
  if (request.query("scene") != "all")
    return http_error(400, "missing or bad query parameter: scene");
  // Held until the answer is built, because the draft pointer refers into the shared map.
  std::lock_guard lock(state.mutex);
  const auto found = state.stored_drafts.find(*id);
  const SimDraft* draft = found == state.stored_drafts.end() ? nullptr : &found->second;
  if (!draft || !draft->model) return refusal_of(draft);
  return ok_response(*draft->model);
}

// Stores a new draft in three stages: record and check the body, build the model, then register it
// under the lock. A refused body uses up no ids and changes neither the drafts nor the list.
SimResponse create(const SimRequest& request, HikoonSim::State& state) {
  auto parsed = parse_and_record(request, &HikoonSim::State::create_bodies, state);
  // Tested before the parse result, so a request with both bad headers and a broken body gets the
  // header refusal.
  if (auto refusal = check_standard_headers(request, state)) return *refusal;
  if (auto* answer = std::get_if<SimResponse>(&parsed)) return *answer;
  const Json& body = std::get<Json>(parsed);
  if (auto problem = first_step_problem(body)) return http_error(400, *problem);

  Json model = stored_model(body);
  // One lock covers the id counters, the list and the stored drafts, so no other request holding
  // the mutex can see the draft listed but not yet readable.
  std::lock_guard lock(state.mutex);
  const Json album_id = state.next_album_id++;
  model["album"]["id"] = album_id;
  assign_song_ids(model, album_id, state);
  // Goes in at the front, so the newest draft comes first in the list.
  state.drafts.insert(state.drafts.begin(), list_row(album_id, model));
  std::vector<std::string> names = names_of(model);
  state.stored_drafts[id_text(album_id)] = SimDraft{model, {}, std::move(names), true};
  return ok_response(Json{{"album_id", album_id}});
}

// Replaces a readable draft with the model sent. It takes the lock twice: first to find the draft,
// number new songs and copy the fault settings, then to store the result. The faults are applied
// between the two.
SimResponse update(const SimRequest& request, HikoonSim::State& state) {
  auto parsed = parse_and_record(request, &HikoonSim::State::update_bodies, state);
  if (auto refusal = check_standard_headers(request, state)) return *refusal;
  if (auto* answer = std::get_if<SimResponse>(&parsed)) return *answer;
  const Json& body = std::get<Json>(parsed);
  if (auto problem = envelope_problem(body)) return http_error(400, *problem);
  const Json* album = find_member(body, "album");
  if (!is_object(album)) return http_error(400, bad_member("album"));
  const Json* id = find_member(*album, "id");
  if (!id || id->is_null()) return http_error(400, bad_member("album.id"));
  const Json* songs = find_member(body, "songList");
  // Looser than create: any number of songs from one up is accepted and their members are not
  // checked, but each must be an object.
  if (!songs || !songs->is_array() || songs->empty() ||
      !std::all_of(songs->begin(), songs->end(), [](const Json& s) { return s.is_object(); })) {
    return http_error(400, bad_member("songList"));
  }

  const std::string key = id_text(*id);
  Json model = stored_model(body);
  DraftStoreFaults faults;
  {
    std::lock_guard lock(state.mutex);
    const auto found = state.stored_drafts.find(key);
    const SimDraft* draft = found == state.stored_drafts.end() ? nullptr : &found->second;
    // A draft whose detail read is refused cannot be updated either, and gets the same refusal.
    if (!draft || !draft->model) return refusal_of(draft);
    const Json* stored_album = find_member(*draft->model, "album");
    const Json* stored_id = stored_album ? find_member(*stored_album, "id") : nullptr;
    // New songs take the stored album's id value, and the sent one only when the stored album has
    // none, as with the template seeded with an empty album.
    assign_song_ids(model, stored_id ? *stored_id : *id, state);
    faults = state.draft_store_faults;
  }
  // Taken before the faults run, so the draft is remembered under the names the client sent even
  // if a fault drops or renames a song.
  const std::vector<std::string> sent_names = names_of(model);
  apply_store_faults(model, faults);  // without the lock: the edit hook may call the simulator

  std::lock_guard lock(state.mutex);
  // Looked up afresh, since the pointer from the first locked block must not be used once that
  // lock is released.
  SimDraft& draft = state.stored_drafts[key];
  // Names are added and not replaced, so names from earlier versions remain. The search keeps a
  // name from being entered twice.
  for (const std::string& name : sent_names) {
    if (std::find(draft.names.begin(), draft.names.end(), name) == draft.names.end()) {
      draft.names.push_back(name);
    }
  }
  draft.listed = !faults.omit_from_list;
  for (Json& row : state.drafts) {
    // Rows are matched by the text form of their id. A draft without a row gets none here.
    if (const Json* row_id = find_member(row, "id"); row_id && id_text(*row_id) == key) {
      row = list_row(*row_id, model);
    }
  }
  // The move comes last because list_row above still reads the model.
  draft.model = std::move(model);
  return ok_response(nullptr);
}

}  // namespace

// Takes a request by its path alone. A known path with the wrong method is answered with 405 and
// not passed on; std::nullopt is returned only for other paths, which lets the dispatch list try
// its next handler.
std::optional<SimResponse> handle_draft_route(SimRequest& request, HikoonSim::State& state) {
  if (request.path == kDetailPath) {
    if (request.method != "GET") return http_error(405, "method not allowed");
    return detail(request, state);
  }
  if (request.path == kCreatePath || request.path == kUpdatePath) {
    if (request.method != "POST") return http_error(405, "method not allowed");
    return request.path == kCreatePath ? create(request, state) : update(request, state);
  }
  return std::nullopt;
}

}  // namespace norta::sim
