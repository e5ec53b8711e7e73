/*
 * Pins the text helpers at the edges of Unicode: which characters trim removes, how broken UTF-8
 * is replaced, and which spellings parse as an integer. The parsed integer keeps numbers of more
 * digits than 64 bits hold, so its conversion and its comparison are checked on both sides of the
 * limits.
 */
#include "common/text.h"

#include <gtest/gtest.h>

#include <string_view>

namespace norta {
namespace {

TEST(Trim, RemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // The control characters 0x1c to 0x1f count as white space, but U+FEFF and U+200B do not. A
  // broken byte such as 0xff is kept and does not stop the space after it from being trimmed.
  const Case cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\r a \x1c\x1d\x1e\x1f", "a"},
      {"\u3000中文\u00a0", "中文"},
      {"\u0085\u1680\u2000\u200a\u2028\u2029\u202f\u205fx\u2005", "x"},
      {"\ufeffa\ufeff", "\ufeffa\ufeff"},
      {"\u200ba\u200b", "\u200ba\u200b"},
      {"   ", ""},
      {"", ""},
      {"\xff ", "\xff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.in), c.out) << c.in;
  }
}

TEST(DecodeUtf8, ReplacesEveryMaximalInvalidSubpart) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // A cut-off but so far valid sequence gives one U+FFFD: `e4 b8` before `A`, or `f0 9f 98` at the
  // end. Bytes that cannot start or continue a character give one each, so `ed a0 80` gives three.
  const Case cases[] = {
      {"abc 中文 😀", "abc 中文 😀"},
      {"\xe4\xb8\x41", "\ufffdA"},
      {"\xc0\x80", "\ufffd\ufffd"},
      {"\xed\xa0\x80", "\ufffd\ufffd\ufffd"},
      {"\xf4\x90\x80\x80", "\ufffd\ufffd\ufffd\ufffd"},
      {"\xf0\x9f\x98", "\ufffd"},
      {"a\xff"
       "b",
       "a\ufffd"
       "b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf8_replace(c.in), c.out);
    // Decoding leaves valid text alone and changes invalid text, so equality with the output tells
    // validity.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

TEST(IntegerText, AcceptsDigitsOfEveryScriptAndSingleUnderscores) {
  struct Case {
    std::string_view in;
    std::optional<std::string_view> value;
  };
  const Case cases[] = {
      {"42", "42"},
      {" +42 ", "42"},
      {"-0042", "-42"},
      {"-0", "0"},
      {"1_000", "1000"},
      {"\u0661\u0662", "12"},         // Arabic-Indic
      {"\uff13", "3"},                // fullwidth
      {"\U0001D7CE\U0001D7CF", "1"},  // mathematical bold zero, one
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"1__0", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"+", std::nullopt},
      {"+ 1", std::nullopt},
      {"1.0", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"\u00b2", std::nullopt},  // superscript two is not a decimal digit
      {"\u4e00", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_integer_text(c.in);
    // Stops the test on a mismatch, since the value of an empty optional must not be read below.
    ASSERT_EQ(parsed.has_value(), c.value.has_value()) << c.in;
    if (parsed) {
      EXPECT_EQ(parsed->to_string(), *c.value) << c.in;
    }
  }
}

TEST(IntegerText, ConvertsAndComparesWithoutOverflow) {
  EXPECT_EQ(parse_integer_text("9223372036854775807")->to_int64(), INT64_MAX);
  EXPECT_EQ(parse_integer_text("-9223372036854775808")->to_int64(), INT64_MIN);
  EXPECT_EQ(parse_integer_text("9223372036854775808")->to_int64(), std::nullopt);
  EXPECT_TRUE(parse_integer_text("1073741825")->greater_than(1073741824));
  EXPECT_FALSE(parse_integer_text("1073741824")->greater_than(1073741824));
  // More digits than an int64 holds, so the comparison cannot go through to_int64.
  EXPECT_TRUE(parse_integer_text("99999999999999999999999")->greater_than(1073741824));
  EXPECT_FALSE(parse_integer_text("-99999999999999999999999")->greater_than(0));
}

}  // namespace
}  // namespace norta
