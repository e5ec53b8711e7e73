// Text rules shared by every subsystem: Unicode white space and trimming, UTF-8 decoding with
// replacement, and the integer text rule. All texts are UTF-8 in std::string.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace norta {

// Tab, LF, VT, FF, CR, U+001C–U+001F, space, U+0085, U+00A0, U+1680, U+2000–U+200A, U+2028,
// U+2029, U+202F, U+205F and U+3000. U+FEFF and U+200B are not white space.
bool is_unicode_space(char32_t code_point);

// Removes Unicode white space from both ends. `text` must be valid UTF-8 for the result to be
// meaningful; invalid bytes are never trimmed.
std::string_view trim(std::string_view text);

// Decodes UTF-8, replacing every maximal invalid subpart with U+FFFD (Unicode's
// recommended practice for U+FFFD substitution). Valid input comes back unchanged.
std::string decode_utf8_replace(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// Appends the UTF-8 form of `code_point`.
void append_utf8(std::string& out, char32_t code_point);

// Reads one code point of valid UTF-8 at `pos`, advancing `pos`; returns U+FFFD and advances one
// byte on an invalid sequence.
char32_t next_code_point(std::string_view text, std::size_t& pos);

// The value of a Unicode decimal digit (category Nd, any script), or -1.
int decimal_digit_value(char32_t code_point);

// An integer read by the integer text rule: of any size.
struct IntegerText {
  bool negative = false;
  std::string magnitude;  // ASCII digits without leading zeros; "0" for zero

  int sign() const;
  std::optional<std::int64_t> to_int64() const;
  // True when the value is greater than `limit`.
  bool greater_than(std::uint64_t limit) const;
  std::string to_string() const;
};

// After trimming: an optional sign directly followed by one or more decimal digits of any
// script, single underscores allowed between two digits. nullopt when `text` is not such a text.
std::optional<IntegerText> parse_integer_text(std::string_view text);

}  // namespace norta
