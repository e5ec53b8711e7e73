// The twelve text fields of a release form that the draft builder reads, and the Hikoon file ids
// of the materials uploaded for it.
//
//   DraftFields fields = draft_fields_from_form(form.fields());
//   if (fields.song_name.empty() || fields.artist.empty()) ...
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/form_data.h"

namespace norta {

// Each member holds the form's text field of the name in the comment, already trimmed, or its
// default when the form lacks that field ("" for most). A field sent empty stays empty: defaults
// apply only to absent fields, and a field sent as a file part counts as absent.
struct DraftFields {
  std::string song_name;          // "songName"
  std::string album_name;         // "albumName"
  std::string artist;             // "artist"
  std::string subtitle;           // "subtitle"
  std::string brand;              // "brand"
  std::string lyricist;           // "lyricist"
  std::string composer;           // "composer"
  std::string issue_remark;       // "issueRemark"
  std::string lyrics_mode;        // "lyricsMode"
  std::string selected_artists;   // "selectedArtists"
  std::string audio_count = "1";  // "audioCount"
  std::string languages = "9";    // "languages"
};

// The draft fields of a form's text fields; other fields are ignored.
DraftFields draft_fields_from_form(const FormFields& fields);

// The Hikoon file ids of one release's materials; "audio" is the first audio file's id.
struct MaterialIds {
  std::optional<std::int64_t> audio;
  std::optional<std::int64_t> cover;
  std::optional<std::int64_t> lyrics;
  std::optional<std::int64_t> contract;
};

}  // namespace norta
