#include "launcher/masked_text.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace norta {
namespace {

constexpr char16_t M = MASK_CHAR;

std::u16string masks(std::size_t count) { return std::u16string(count, M); }

TEST(MaskText, KeepsLineBreaksAndMasksPairsWhole) {
  EXPECT_EQ(mask_text(u"ab\ncd"), u"••\n••");
  EXPECT_EQ(mask_text(u"a\U0001F600b"), u"•\U0001F311•");
  EXPECT_EQ(mask_text(u"x\u2028y"), u"•\u2028•");
  const std::u16string lone = {0xD83D, u'a', 0xDE00};
  EXPECT_EQ(mask_text(lone), masks(3));
}

TEST(MaskText, NormalisesLineBreaksAsTheDocumentStoresThem) {
  EXPECT_EQ(normalize_line_breaks(u"a\r\nb\rc\u2029d\n"), u"a\nb\nc\nd\n");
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
  if (patch) {
    ASSERT_LE(patch->pos + patch->mask.size(), document.size());
    document.replace(patch->pos, patch->mask.size(), patch->mask);
  }
  EXPECT_EQ(document, text.shown());
}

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
      std::string name;
      for (const char* p = param_info.param.name; *p != '\0'; ++p) {
        if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
      }
      return name;
    });

}  // namespace
}  // namespace norta
