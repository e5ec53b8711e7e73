/*
 * Checks byte classification and ASCII case folding against plain lookup tables while a
 * single-byte locale is in force, so that a helper which followed the C locale would give itself
 * away on bytes above 127. One test sweeps all 256 byte values singly, the other compares whole
 * strings, where length and multi-byte sequences matter. Each holds its locale object until the
 * test ends and names it in failure traces.
 */
#include "common/ascii.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/single_byte_locale.h"

namespace norta {
namespace {

constexpr std::string_view DIGITS = "0123456789";
// UPPER and LOWER must keep the same order: the sweep takes a letter's index here and expects the
// letter at that index in LOWER.
constexpr std::string_view UPPER = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view LOWER = "abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view SPACES = " \t\n\v\f\r";
constexpr std::string_view HEX_LOWER = "0123456789abcdef";
constexpr std::string_view HEX_UPPER = "0123456789ABCDEF";

bool in(std::string_view set, char c) { return set.find(c) != std::string_view::npos; }

TEST(AsciiClasses, ClassEveryByteAsAsciiDoesInASingleByteLocale) {
  test::ScopedSingleByteLocale latin1;
  // The counter is an int because an unsigned char would wrap at 255 and never end the loop.
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    SCOPED_TRACE(testing::Message() << "byte " << byte << " in " << latin1.name());
    EXPECT_EQ(is_ascii_digit(c), in(DIGITS, c));
    EXPECT_EQ(is_ascii_upper(c), in(UPPER, c));
    EXPECT_EQ(is_ascii_lower(c), in(LOWER, c));
    EXPECT_EQ(is_ascii_alpha(c), in(UPPER, c) || in(LOWER, c));
    EXPECT_EQ(is_ascii_alnum(c), in(UPPER, c) || in(LOWER, c) || in(DIGITS, c));
    EXPECT_EQ(is_ascii_space(c), in(SPACES, c));
    const std::size_t upper_at = UPPER.find(c);
    EXPECT_EQ(ascii_lower(c), upper_at == std::string_view::npos ? c : LOWER[upper_at]);
    // The index doubles as the digit's value: 'B' is missing from HEX_LOWER and sits at 11 in
    // HEX_UPPER, while 'g' is in neither and expects -1.
    const std::size_t hex_at = in(HEX_LOWER, c) ? HEX_LOWER.find(c) : HEX_UPPER.find(c);
    EXPECT_EQ(hex_digit_value(c), hex_at == std::string_view::npos ? -1 : static_cast<int>(hex_at));
  }
}

TEST(AsciiCase, FoldsOnlyAsciiLetters) {
  test::ScopedSingleByteLocale latin1;
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Content-Length", "content-LENGTH", true},
      {"", "", true},
      {"Host", "Hos", false},
      {"\xC9t\xE9", "\xE9T\xC9", false},                  // Latin-1 É and é are other bytes
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89", false},  // so are UTF-8 É and é
      {"K", "\xE2\x84\xAA", false},                       // Kelvin sign
      {"a\xFF", "A\xFF", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "'" << c.a << "' vs '" << c.b << "' in " << latin1.name());
    EXPECT_EQ(equals_ignoring_ascii_case(c.a, c.b), c.equal);
    // Swapped operands must give the same answer, which also puts the shorter text first for
    // "Host" and "Hos".
    EXPECT_EQ(equals_ignoring_ascii_case(c.b, c.a), c.equal);
  }
  EXPECT_TRUE(starts_with_ignoring_ascii_case("Multipart/Form-Data; boundary=x", "multipart/form"));
  EXPECT_FALSE(starts_with_ignoring_ascii_case("multi", "multipart"));
  EXPECT_FALSE(starts_with_ignoring_ascii_case("\xC9tat", "\xE9tat"));
  EXPECT_EQ(ascii_lower("X-COS-\xC9t\xC3\x89"), "x-cos-\xC9t\xC3\x89");
}

}  // namespace
}  // namespace norta
