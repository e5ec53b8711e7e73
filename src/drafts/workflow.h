// The draft workflow: one release in, one verified Hikoon draft album out.
//
// It checks the artist picks and the audio count, uploads and registers every material (audio
// in form order, then cover, lyrics, contract), creates the draft with Hikoon's first step,
// reads it, writes the real materials, rights and songs with the second step, and runs the
// read-back acceptance. Every body it sends carries the draft envelope ("draft": 1). Nothing is
// rolled back on failure.
//
// The create is sent once and never again. When its answer is lost (the connection closed after
// the body went out, a time-out, an answer that is no readable envelope or lacks "album_id"), the
// run looks for the new draft in Hikoon's list of drafts awaiting submission, against the same
// list taken just before the create: exactly one new row with the names sent is taken as the
// draft, and the run carries on with it.
//
//   DraftEnvironment environment{[&] { return api_session(settings); }, settings.stamper};
//   DraftSaved saved;
//   Json album_id = _do_draft_work(environment, fields, form.files(), folder, saved);
//
// Runs on the caller's thread; several runs may go on at once, each with its own session.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "common/form_data.h"
#include "common/json.h"
#include "drafts/draft_fields.h"
#include "drafts/field_rules.h"
#include "hikoon/artists.h"
#include "hikoon/session.h"
#include "hikoon/storage_client.h"

namespace norta {

// How far a draft run has got. `phase` is one of "login" (the session and the artist picks),
// "upload", "template", "create", "update" and "verify" (the read-back acceptance); `file`
// (1-based) and `files` count the materials (audio in form order, then cover, lyrics, contract),
// `file` being 0 outside "upload"; the bytes are those of the same files, stored so far and in all.
struct DraftProgress {
  std::string_view phase;
  std::size_t file = 0;
  std::size_t files = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_total = 0;
};

// What one draft run needs from the outside.
struct DraftEnvironment {
  // Opens the run's Hikoon session (the first call to Hikoon).
  std::function<HikoonSession()> open_session;
  // The stamper written into the draft (a person's name, "-", an 11-digit mobile number).
  std::string stamper;
  // Tunes the object storage uploads (tests lower the multipart threshold).
  UploadOptions upload_options;
  // The clock of the issue time; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> now;
  // Told how far the run has got: at each phase, at each file and as each stored part or file
  // finishes. Calls come one at a time, from the run's thread or an upload worker. Empty: nobody
  // is told.
  std::function<void(const DraftProgress&)> report_progress;
  // Moves a received file (`from`, as the form reader wrote it) to the name the run gives it in
  // the request folder (`to`) before its upload; std::filesystem::rename when empty (tests: a
  // move that fails or waits).
  std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)>
      place_file;
  // Waits between the look-ups for a draft whose create answer was lost; std::this_thread's
  // sleep_for when empty (tests: no wait).
  std::function<void(std::chrono::milliseconds)> sleep;
};

// An uploaded audio file: its Hikoon file id and its name.
struct UploadedAudio {
  std::int64_t id = 0;
  std::string name;
};

// What the uploads of one release produced, and what the lyrics file says.
struct DraftMaterials {
  MaterialIds ids;
  std::vector<UploadedAudio> audio;  // every audio file, in form order
  bool vocal_lyrics = false;         // the first lyrics file's name holds "带人声"
  LyricFields lyrics;                // head and body when "lyricsMode" is "txt-fill"
};

// The second-step body: the draft as read back (`read_answer`'s "data", or the whole answer when
// that is empty) with the real materials, rights, credits and songs set, one copied song per
// further audio file, and the draft envelope. Throws the platform's description when the read
// lacks "album", songs or a copyright block of its first song.
Json draft_update_body(const Json& read_answer, const DraftFields& fields,
                       const DraftMaterials& materials, const std::vector<SingerValue>& singers,
                       std::string_view stamper, std::string_view issue_time);

// Runs the whole workflow and returns Hikoon's album id exactly as Hikoon returned it. Moves each
// file it uploads (already in `tmp`, as the form reader wrote it) to a name of its own in `tmp`,
// the file's index in the request and a safe extension, just before its upload; Hikoon and the
// storage key see the form's names (the caller removes the folder). Sets
// fields.audio_count to the number of audio files received. Fails with the first failure met.
// `saved` follows the run, for a caller that catches its failure: not saved until the create is
// sent; unknown while its answer is lost and the look-up has not found the draft; saved with the
// album id from the create's answer (or the look-up) on. Hikoon refusing the create with an
// envelope leaves it not saved.
Json _do_draft_work(const DraftEnvironment& environment, DraftFields& fields,
                    const FormFiles& form_files, const std::filesystem::path& tmp,
                    DraftSaved& saved);
Json _do_draft_work(const DraftEnvironment& environment, DraftFields& fields,
                    const FormFiles& form_files, const std::filesystem::path& tmp);

// The new draft's id after a create whose answer was lost: the one row of `after` whose id is
// not among `before_ids` and whose "album_name" and "song_name", where present, are the names
// sent; nullopt when there is none or more than one. Rows are those of listed_draft_rows.
std::optional<Json> new_draft_row_id(const std::vector<std::string>& before_ids, const Json& after,
                                     std::string_view album_name, std::string_view song_name);

// A copy of `song` for a further audio file, as Hikoon's own form copies a song: without its own
// ids, named after `filename`, with `audio_id` and "expanded" true, and the lyric right claimed
// when `vocal_lyrics`.
Json copied_song(const Json& song, std::int64_t audio_id, std::string_view filename,
                 std::string_view artist, bool vocal_lyrics);

}  // namespace norta
