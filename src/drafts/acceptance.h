// The read-back acceptance: a saved draft counts as saved only once Hikoon's stored copy matches,
// field by field, what the release asked for, and the draft shows in the list of drafts awaiting
// submission.
//
//   accept_draft(session, expectations);  // throws, listing every difference at once
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "hikoon/session.h"

namespace norta {

// The one planner name every song of a draft carries.
inline constexpr std::string_view PLANNER = "Oskuro";

// What the release asked for.
struct DraftExpectations {
  Json album_id;                         // as Hikoon returned it (number or text)
  std::vector<std::string> audio_names;  // the audio files' names, in upload order
  std::string artist;                    // the "artist" field
  std::string issue_remark;              // the "issueRemark" field
  std::string song_name;                 // the "songName" field
  bool vocal_lyrics = false;             // the lyrics file claims the lyric right
  std::string brand;                     // release_brand
  std::int64_t language = 9;             // primary_language of the "languages" field
};

// The problem texts of a draft read back (the detail answer's "data", or the whole answer when
// that is empty), in the order of the checks. Throws the platform's description when a member
// that a check reads is present but not an object.
std::vector<std::string> acceptance_problems(const Json& draft, const DraftExpectations& expected);

// Reads the draft back and checks it, then looks for it in the exact-keyword list. Every failure
// of its own is a plain failure; a non-JSON answer is the ConnectorError of hikoon_json.
void accept_draft(HikoonSession& session, const DraftExpectations& expected);

}  // namespace norta
