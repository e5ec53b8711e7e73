/*
 * Checks how form fields become draft fields. Absent fields get defaults, which are "1" for the
 * audio count, "9" for the languages and otherwise empty text, while fields that were sent keep
 * their value even when empty.
 */
#include "drafts/draft_fields.h"

#include <gtest/gtest.h>

namespace norta {
namespace {

TEST(DraftFields, DefaultsApplyOnlyToAbsentFields) {
  // The unknown field `other` is ignored and does not make the form fail.
  const DraftFields absent = draft_fields_from_form({{"songName", "A"}, {"other", "x"}});
  EXPECT_EQ(absent.song_name, "A");
  EXPECT_EQ(absent.artist, "");
  EXPECT_EQ(absent.audio_count, "1");
  EXPECT_EQ(absent.languages, "9");

  // Sent empty (the reader has trimmed blanks away): empty, not the default.
  const DraftFields empty = draft_fields_from_form({{"audioCount", ""}, {"languages", ""}});
  EXPECT_EQ(empty.audio_count, "");
  EXPECT_EQ(empty.languages, "");

  // Each field gets its own number, so two names mapped to each other's member would show up as a
  // wrong value.
  const DraftFields all = draft_fields_from_form({{"songName", "1"},
                                                  {"albumName", "2"},
                                                  {"artist", "3"},
                                                  {"subtitle", "4"},
                                                  {"brand", "5"},
                                                  {"lyricist", "6"},
                                                  {"composer", "7"},
                                                  {"issueRemark", "8"},
                                                  {"lyricsMode", "9"},
                                                  {"selectedArtists", "10"},
                                                  {"audioCount", "11"},
                                                  {"languages", "12"}});
  // Must list the members in the order of the form above: position i is expected to hold i + 1.
  // The loop bound has to grow with this array.
  const std::string values[] = {all.song_name,        all.album_name,   all.artist,
                                all.subtitle,         all.brand,        all.lyricist,
                                all.composer,         all.issue_remark, all.lyrics_mode,
                                all.selected_artists, all.audio_count,  all.languages};
  for (int i = 0; i < 12; ++i) EXPECT_EQ(values[i], std::to_string(i + 1));
}

}  // namespace
}  // namespace norta
