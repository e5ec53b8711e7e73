/*
 * Checks the masking logic on plain strings, without a widget. mask_text() turns real text into
 * what is shown, and MaskedText keeps both forms in step: apply() takes an edit already made in
 * the document and may return a patch that masks it, while replace() takes real text and returns
 * its masks. Positions count units of the shown text, where a break of any tested spelling is one
 * unit, so a CRLF makes them differ from offsets in the real text.
 */
#include "launcher/masked_text.h"

#include <gtest/gtest.h>

#include <string>

#include "common/ascii.h"

namespace norta {
namespace {

constexpr char16_t M = MASK_CHAR;

std::u16string masks(std::size_t count) { return std::u16string(count, M); }

// A surrogate pair gets a mask that is itself a pair, so the shown text keeps its length in units.
// Lone halves get the one-unit mask each, as "a" does.
TEST(MaskText, KeepsLineBreaksAndMasksPairsWhole) {
  EXPECT_EQ(mask_text(u"ab\ncd"), u"••\n••");
  EXPECT_EQ(mask_text(u"a\U0001F600b"), u"•\U0001F311•");
  EXPECT_EQ(mask_text(u"x\u2028y"), u"•\u2028•");
  const std::u16string lone = {0xD83D, u'a', 0xDE00};
  EXPECT_EQ(mask_text(lone), masks(3));
}

TEST(MaskText, ShowsEveryLineBreakSpellingAsOneLine) {
  EXPECT_EQ(mask_text(u"a\r\nb\rc\u2029d\n"), u"•\n•\n•\n•\n");
  // A CR joins only a line feed right after it, so these four units read as CR, CRLF and LF: three
  // breaks.
  EXPECT_EQ(mask_text(u"\r\r\n\n"), u"\n\n\n");
}

// At least one mask is required, so empty text and bare breaks do not count as masks, nor does
// half of the two-unit mask.
TEST(MaskText, TellsMasksFromText) {
  EXPECT_TRUE(holds_only_masks(u"•••"));
  EXPECT_TRUE(holds_only_masks(u"••\r\n•\U0001F311\u2028•"));
  EXPECT_FALSE(holds_only_masks(u""));
  EXPECT_FALSE(holds_only_masks(u"\n"));
  EXPECT_FALSE(holds_only_masks(u"••a"));
  EXPECT_FALSE(holds_only_masks(u"• •"));
  const std::u16string lone_high = {MASK_HIGH_SURROGATE};
  EXPECT_FALSE(holds_only_masks(lone_high));
}

TEST(MaskedTextLineBreaks, KeepsSpellingThroughEdits) {
  MaskedText text;
  text.assign(u"a=b\r\nc=d\re\u2029f");
  EXPECT_EQ(text.real(), u"a=b\r\nc=d\re\u2029f");
  EXPECT_EQ(text.shown(), u"•••\n•••\n•\n•");
  // Shown positions 2, 3 and 4 are "b", the break and "c"; the break gives back both of its units.
  EXPECT_EQ(text.real_range(2, 3), u"b\r\nc");

  // Typing inside a later line leaves the earlier breaks as they were.
  EXPECT_TRUE(text.apply(u"•••\n•••\n•X\n•", {9, 0, 1}, std::nullopt).has_value());
  EXPECT_EQ(text.real(), u"a=b\r\nc=d\reX\u2029f");
  // Return types a plain line feed; Backspace over a break removes all of its units.
  text.apply(u"•••\n\n•••\n••\n•", {4, 0, 1}, std::nullopt);
  EXPECT_EQ(text.real(), u"a=b\r\n\nc=d\reX\u2029f");
  // The report reads as position, units removed, units added. Two shown breaks go at position 3,
  // and three real units go with them: the CRLF and the line feed.
  text.apply(u"••••••\n••\n•", {3, 2, 0}, std::nullopt);
  EXPECT_EQ(text.real(), u"a=bc=d\reX\u2029f");
}

TEST(MaskedTextLineBreaks, ReplaceTakesRealTextAndReturnsItsMasks) {
  MaskedText text;
  text.assign(u"k=v\r\nx");
  // A paste over "v" and the CRLF, keeping the pasted CR and CRLF.
  EXPECT_EQ(text.replace(2, 2, u"1\r2\r\n"), u"•\n•\n");
  EXPECT_EQ(text.real(), u"k=1\r2\r\nx");
  EXPECT_EQ(text.shown(), u"•••\n•\n•");
  // A move takes the real text of a range out and puts it back elsewhere.
  const std::u16string moved = text.real_range(3, 3);
  EXPECT_EQ(moved, u"\r2\r\n");
  // The range was read before it is removed here; position 0 below then refers to the text that
  // remains, "k=1x".
  EXPECT_EQ(text.replace(3, 3, u""), u"");
  EXPECT_EQ(text.replace(0, 0, moved), u"\n•\n");
  EXPECT_EQ(text.real(), u"\r2\r\nk=1x");
  // The document edited through replace() then reports the same text: nothing more to do.
  EXPECT_FALSE(text.apply(text.shown(), {0, 3, 3}, std::nullopt));
  EXPECT_EQ(text.real(), u"\r2\r\nk=1x");
  // Ranges past the end are clamped.
  EXPECT_EQ(text.replace(99, 5, u"!"), u"•");
  EXPECT_EQ(text.real(), u"\r2\r\nk=1x!");
}

struct ApplyCase {
  const char* name;
  std::u16string before;  // the real text
  std::u16string now;     // the document after the edit
  TextChange reported;
  std::optional<std::size_t> input_method_cursor;
  std::u16string after;  // the real text expected
};

class MaskedTextApply : public ::testing::TestWithParam<ApplyCase> {};

TEST_P(MaskedTextApply, SplicesEditIntoRealText) {
  const ApplyCase& c = GetParam();
  MaskedText text;
  text.assign(c.before);
  const auto patch = text.apply(c.now, c.reported, c.input_method_cursor);
  EXPECT_EQ(text.real(), c.after);
  EXPECT_EQ(text.shown(), mask_text(c.after));
  // After the patch the document holds exactly the masked text.
  std::u16string document = c.now;
  // No patch means the document already equals the shown text, as after a deletion. A patch
  // overwrites as many units as its mask has, so the document's length stays the same and the
  // bounds check must hold first.
  if (patch) {
    ASSERT_LE(patch->pos + patch->mask.size(), document.size());
    document.replace(patch->pos, patch->mask.size(), patch->mask);
  }
  EXPECT_EQ(document, text.shown());
}

// Reports are {position, removed, added} and can be wider than the edit. "abc" with {0, 4, 1}
// counts a final separator that the text does not hold. For an input method the whole block is
// reported: "abc" grows by 2 with the cursor at 4, so the new text is units 2 to 4, "XY". {0, 1,
// 1} claims an unchanged length while the document grew from 4 to 5, so the difference locates
// "Z". U+1F311 and U+1F312 share their high half, so a change at 2 covers just the low half and is
// widened to start at 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, MaskedTextApply,
    ::testing::Values(
        ApplyCase{"typing at the end", u"ab", u"••c", {2, 0, 1}, std::nullopt, u"abc"},
        ApplyCase{"typing a mask character is taken at the reported place",
                  u"ab",
                  u"•••",
                  {1, 0, 1},
                  std::nullopt,
                  u"a•b"},
        ApplyCase{"paste replacing a selection",
                  u"abcd",
                  u"•中文\nX\U0001F600•",
                  {1, 2, 6},
                  std::nullopt,
                  u"a中文\nX\U0001F600d"},
        ApplyCase{
            "return adds a line without a patch", u"ab", u"•\n•", {1, 0, 1}, std::nullopt, u"a\nb"},
        ApplyCase{"backspace joining two lines", u"a\nb", u"••", {1, 1, 0}, std::nullopt, u"ab"},
        ApplyCase{"deleting a whole pair", u"a\U0001F600b", u"••", {1, 2, 0}, std::nullopt, u"ab"},
        ApplyCase{
            "select all and delete, separator counted", u"abc", u"", {0, 4, 1}, std::nullopt, u""},
        ApplyCase{"replacing everything, separator counted",
                  u"abc",
                  u"xy",
                  {0, 4, 3},
                  std::nullopt,
                  u"xy"},
        ApplyCase{"input method commit reported as the whole block",
                  u"abc",
                  u"••XY•",
                  {0, 3, 5},
                  std::size_t{4},
                  u"abXYc"},
        ApplyCase{"input method commit of a mask character",
                  u"abc",
                  u"••••",
                  {0, 3, 4},
                  std::size_t{3},
                  u"ab•c"},
        ApplyCase{"input method commit in a later line",
                  u"ab\ncd",
                  u"••\n•中•",
                  {3, 2, 3},
                  std::size_t{5},
                  u"ab\nc中d"},
        ApplyCase{"pre-edit leaves the text as it was",
                  u"abc",
                  u"•••",
                  {0, 3, 3},
                  std::size_t{1},
                  u"abc"},
        ApplyCase{"a report that disagrees falls back to the difference",
                  u"abcd",
                  u"••Z••",
                  {0, 1, 1},
                  std::nullopt,
                  u"abZcd"},
        ApplyCase{"a range splitting a pair is widened",
                  u"a\U0001F600",
                  u"•\U0001F312",
                  {2, 1, 1},
                  std::nullopt,
                  u"a\U0001F312"}),
    [](const ::testing::TestParamInfo<ApplyCase>& param_info) {
      // GoogleTest does not accept spaces in test names, so letters and digits alone are kept:
      // "typing at the end" becomes "typingattheend". Names must still differ after this.
      std::string name;
      for (const char* p = param_info.param.name; *p != '\0'; ++p) {
        if (is_ascii_alnum(*p)) name += *p;
      }
      return name;
    });

}  // namespace
}  // namespace norta
