/*
 * Pins the small rules that turn form text, file names and lyric files into draft values. They
 * cover splitting names, choosing the album type, brand and language, and taking titles and lyrics
 * apart. Most are tables of input and exact output, and several show what happens to malformed
 * input: it falls back to a default or stays as it was.
 */
#include "drafts/field_rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norta {
namespace {

using Names = std::vector<std::string>;

TEST(SplitReleaseArtists, SplitsAtBothCommasTrimsAndDropsBlanksAndRepeats) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> in;
    Names out;
  };
  // Both the ASCII and the fullwidth comma separate, but `、` belongs to a name. Repeats are found
  // after trimming, so `A` and ` A ` are one person; the first one keeps its place.
  const Case cases[] = {
      {"mixed commas and repeats", "A，B, A ,,C", {"A", "B", "C"}},
      {"enumeration comma is no separator", "A、B", {"A、B"}},
      {"case-sensitive repeats", "a,A", {"a", "A"}},
      {"absent", std::nullopt, {}},
      {"empty", "", {}},
      {"separators only", "，,", {}},
      {"unicode white space trimmed", "\u3000A\u00a0,\tB ", {"A", "B"}},
      {"zero-width space kept", "\u200bA,A", {"\u200bA", "A"}},
      {"inner spaces kept", " Jay  Chou ，Jay  Chou", {"Jay  Chou"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_release_artists(c.in), c.out) << c.name;
  }
}

TEST(SplitCreditPeople, FallsBackOnlyForAnEmptyValue) {
  struct Case {
    std::string_view name;
    std::string_view value;
    std::string_view fallback;
    Names out;
  };
  // Emptiness is tested before trimming: "" takes the fallback, while two spaces count as a value
  // that yields no names.
  const Case cases[] = {
      {"empty value uses fallback", "", "Singer", {"Singer"}},
      {"blank value gives nothing", "  ", "Singer", {}},
      {"value wins", "X，Y", "Singer", {"X", "Y"}},
      {"fallback is split too", "", "A，B", {"A", "B"}},
      {"no fallback", "", "", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_credit_people(c.value, c.fallback), c.out) << c.name;
  }
  EXPECT_EQ(split_credit_people(""), Names{});
}

TEST(AlbumTypeForAudioCount, MapsIntegerTextAndCountsOtherTextAsOne) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Up to 1 is a single, 2 to 5 an ep, and 6 or more an album. Text that is no integer, such as
  // "3.0" or "1__0", counts as 1, but fullwidth digits and "1_0" both read as 10. Numbers too long
  // for 64 bits still go by their sign.
  const Case cases[] = {
      {"1", "single"},    {"2", "ep"},
      {"5", "ep"},        {"6", "album"},
      {"x", "single"},    {" 7 ", "album"},
      {"3.0", "single"},  {"07", "album"},
      {"0", "single"},    {"-6", "single"},
      {"", "single"},     {"+3", "ep"},
      {"１０", "album"},  {"1_0", "album"},
      {"1__0", "single"}, {"99999999999999999999", "album"},
      {"-0", "single"},   {"-99999999999999999999", "single"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(album_type_for_audio_count(c.in), c.out) << "'" << c.in << "'";
  }
}

TEST(ReleaseBrand, TrimsAndFallsBackToDefault) {
  EXPECT_EQ(release_brand(" Label\u3000"), "Label");
  EXPECT_EQ(release_brand(""), "Tavimor");
  EXPECT_EQ(release_brand(" \t"), "Tavimor");
}

TEST(PrimaryLanguage, TakesFirstCodeOtherThanNineAndOneBadPieceSpoilsAll) {
  struct Case {
    std::optional<std::string_view> in;
    std::int64_t out;
  };
  // All pieces are read before one is chosen, so "3,x" gives 9 although 3 comes first. Blank
  // pieces are skipped: "9,,4" gives 4. A fullwidth comma does not separate, which makes "9，3" one
  // bad piece, and a number beyond 64 bits is bad as well.
  const Case cases[] = {
      {"9,3", 3},          {"9", 9},          {"", 9},      {"4,2", 4},
      {"9,x", 9},          {"3,x", 9},        {" 5 ,9", 5}, {"9,,4", 4},
      {"9，3", 9},         {std::nullopt, 9}, {"9,9", 9},   {"09,٣", 3},
      {"9, ,\u3000,7", 7}, {"9,3.0", 9},      {"-1", -1},   {"99999999999999999999", 9},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(primary_language(c.in), c.out) << "'" << c.in.value_or("<absent>") << "'";
  }
}

TEST(SongNameAndVersion, TakesTitleAndVersionFromTheFileName) {
  struct Case {
    std::string_view filename;
    std::string_view artist;
    SongTitle out;
  };
  // In the first case the extension, `-02` and `-Singer` go before the closing brackets are read
  // as the version. Text after `-Singer` goes with it, so `Song-Singer（Live）` loses its version.
  // The artist must match as the whole field: `-A` stays when the field is `A，B`. Only one number
  // is dropped, so `A-12-3` gives `A-12`, and four digits are kept. Brackets stay in the title
  // when they are empty or when nothing would be left before them.
  const Case cases[] = {
      {"Song（Live）-Singer-02.wav", "Singer", {"Song", "Live"}},
      {"Song-Singer（Live）.wav", "Singer", {"Song", ""}},
      {"Song-A-02.wav", "A，B", {"Song-A", ""}},
      {"Song-A，B-02.wav", "A，B", {"Song", ""}},
      {"Song-07.wav", "", {"Song", ""}},
      {"Song-０２.wav", "", {"Song", ""}},
      {"Song (Live) -03.wav", "", {"Song", "Live"}},
      {"Song-12 (Live).wav", "", {"Song-12", "Live"}},
      {"(Live).wav", "", {"(Live)", ""}},
      {"A (B) (C).wav", "", {"A (B)", "C"}},
      {"Song().wav", "", {"Song()", ""}},
      {"A((B)).wav", "", {"A((B))", ""}},
      {"..wav", "", {"..wav", ""}},
      {".wav", "", {".wav", ""}},
      {"a.b.wav", "", {"a.b", ""}},
      {"a.", "", {"a", ""}},
      {"NoExtension", "", {"NoExtension", ""}},
      {"A-12-3.wav", "", {"A-12", ""}},
      {"A-1234.wav", "", {"A-1234", ""}},
      {"A（B).wav", "", {"A", "B"}},
      {"A( ).wav", "", {"A", ""}},
      {" Song - Singer .wav", "Singer", {"Song - Singer", ""}},
      {"Song-Singer-Singer.wav", "Singer", {"Song", ""}},
      {"歌名（伴奏版）-01.wav", "", {"歌名", "伴奏版"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(song_name_and_version(c.filename, c.artist), c.out)
        << c.filename << " / " << c.artist;
  }
}

TEST(LyricFieldsFromTxt, SplitsHeadAndBody) {
  struct Case {
    std::string_view name;
    std::string_view in;
    LyricFields out;
  };
  // The head ends at a notice line, which it keeps, or else at the first blank line, which is
  // dropped. A notice wins even when a blank line comes earlier, but it must be the whole line
  // after trimming and use the `【】` brackets. With neither separator everything is body. Only one
  // leading byte order mark is removed, and CRLF and lone CR become LF before the split.
  const Case cases[] = {
      {"blank line separates", "Title\nBy X\n\nLine 1\nLine 2", {"Title\nBy X", "Line 1\nLine 2"}},
      {"bom and crlf",
       "\xef\xbb\xbfTitle\r\nBy X\r\n\r\nLine 1\r\nLine 2\r\n",
       {"Title\nBy X", "Line 1\nLine 2"}},
      {"lone cr", "Title\r\rLine", {"Title", "Line"}},
      {"ideographic spaces make a blank line", "T\n\u3000\u3000\nL", {"T", "L"}},
      {"notice wins over earlier blank line",
       "T\n\n【曲库专用】\nL1\n\nL2",
       {"T\n\n【曲库专用】", "L1\n\nL2"}},
      {"notice as last line",
       "T\n【本音乐作品已获得正版授权】",
       {"T\n【本音乐作品已获得正版授权】", ""}},
      {"trimmed notice line",
       "T\n  【未经著作权人许可 不得翻唱 翻录或使用】 \nL",
       {"T\n  【未经著作权人许可 不得翻唱 翻录或使用】", "L"}},
      {"no separator", "L1\nL2", {"", "L1\nL2"}},
      {"white space only", " \r\n\u3000\t", {"", ""}},
      {"empty", "", {"", ""}},
      {"inner white space kept", "  T\n\n  L1  \nL2  ", {"T", "L1  \nL2"}},
      {"other line breaks stay inside lines", "A\u2028B\fC\n\nD", {"A\u2028B\fC", "D"}},
      {"second bom kept", "\xef\xbb\xbf\xef\xbb\xbfT", {"", "\ufeffT"}},
      {"notice in ASCII brackets is a plain line", "T\n\n[曲库专用]\nL", {"T", "[曲库专用]\nL"}},
      {"notice in other CJK brackets is a plain line",
       "T\n\n\u3016曲库专用\u3017\nL",
       {"T", "\u3016曲库专用\u3017\nL"}},
      {"notice with more text is a plain line",
       "T\n\n【曲库专用】歌词\nL",
       {"T", "【曲库专用】歌词\nL"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lyric_fields_from_txt(c.in), c.out) << c.name;
  }
}

TEST(LyricFieldsFromTxt, DecodesGb18030WhenNotUtf8) {
  // "歌名\r\n作词：甲\r\n\r\n第一句" in GB18030, then a byte that is invalid there.
  const std::string gb =
      "\xb8\xe8\xc3\xfb\r\n\xd7\xf7\xb4\xca\xa3\xba\xbc\xd7\r\n\r\n\xb5\xda\xd2\xbb\xbe\xe4";
  EXPECT_EQ(lyric_fields_from_txt(gb), (LyricFields{"歌名\n作词：甲", "第一句"}));
  // One bad byte costs only itself: the text before it is still decoded as GB18030, and U+FFFD
  // takes its place.
  EXPECT_EQ(lyric_fields_from_txt(gb + "\xff"), (LyricFields{"歌名\n作词：甲", "第一句\ufffd"}));
}

}  // namespace
}  // namespace norta
