// Release field rules: the pure functions that turn the release form's loose text into the single
// values Hikoon wants. No state, no network, no disk: the same input always gives the same answer.
//
//   split_release_artists("A，B, A");                  // {"A", "B"}
//   album_type_for_audio_count(" 7 ");                 // "album"
//   song_name_and_version("Song（Live）-Singer-02.wav", "Singer");  // {"Song", "Live"}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norta {

// The label used when the request names no brand.
inline constexpr std::string_view DEFAULT_BRAND = "Tavimor";

// The language code the first-step model carries by default; every other code is a spoken
// language that takes precedence over it.
inline constexpr std::int64_t DEFAULT_LANGUAGE = 9;

// Splits at "," and "，" (U+FF0C), trims each piece, drops blank pieces and exact repeats (the
// first occurrence stays, input order kept). "、" is no separator. Absent counts as empty.
std::vector<std::string> split_release_artists(std::optional<std::string_view> value);

// split_release_artists of `value` when it is non-empty, else of `fallback`. A value of white
// space only is non-empty and yields no names.
std::vector<std::string> split_credit_people(std::string_view value,
                                             std::string_view fallback = {});

// "album" for 6 or more, "ep" for 2 to 5, else "single". A value that is not integer text
// counts as 1.
std::string album_type_for_audio_count(std::string_view value);

// The "brand" form field trimmed, or DEFAULT_BRAND when that leaves nothing. Callers pass the
// draft fields' "brand" value.
std::string release_brand(std::string_view brand_field);

// The first language code in the comma-separated list that is not 9, else 9. Blank pieces are
// skipped; a single piece that is not integer text, or an absent list, gives 9. A code outside
// the signed 64-bit range counts as not integer text.
std::int64_t primary_language(std::optional<std::string_view> values);

struct SongTitle {
  std::string title;
  std::string version;  // "" when the file name carries none

  bool operator==(const SongTitle&) const = default;
};

// The track title and version carried by an audio file's name. `artist` is the whole "artist"
// field, matched as one text after a "-".
SongTitle song_name_and_version(std::string_view filename, std::string_view artist);

struct LyricFields {
  std::string head;  // title, credits and rights notice
  std::string body;  // the lyric lines

  bool operator==(const LyricFields&) const = default;
};

// Splits a lyrics text file (raw bytes: UTF-8 with an optional byte-order mark, else GB18030)
// into head and body at the first notice line, else at the first blank line.
LyricFields lyric_fields_from_txt(std::string_view content);

}  // namespace norta
