/*
 * Reads and repairs UTF-8 and parses decimal integers of any length. The UTF-8 readers share
 * sequence_length, whose sign tells valid from invalid and whose size tells how far to step.
 * parse_integer_text trims, reads digits through next_code_point and decimal_digit_value, and
 * leaves a canonical magnitude: ASCII digits, no leading zeros, no negative zero. The IntegerText
 * methods rely on that form.
 */
#include "common/text.h"

#include <algorithm>
#include <array>
#include <limits>

namespace norta {
namespace {

// Must be in ascending order, because decimal_digit_value searches it by halves.
constexpr std::array<char32_t, 66> kDigitZeros = {
#include "common/decimal_digits.inc"
};

constexpr char32_t kReplacement = 0xFFFD;

// Length of the valid UTF-8 sequence at `pos`, or of its maximal invalid subpart as a negative
// number (at least one byte).
int sequence_length(std::string_view s, std::size_t pos, char32_t* out) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) {
    *out = lead;
    return 1;
  }
  int needed;
  char32_t value;
  // The narrower bounds apply to the second byte alone. They refuse overlong forms (E0, F0),
  // surrogates (ED) and values above U+10FFFF (F4); ED A0 80 fails at A0 and returns -1.
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return -1;
  }
  for (int i = 1; i <= needed; ++i) {
    const std::size_t at = pos + static_cast<std::size_t>(i);
    // The i bytes before this one were a good start, so they form the invalid part: E2 82 41
    // returns -2 and leaves 41 to be read next.
    if (at >= s.size()) return -i;
    const unsigned char c = byte(at);
    if (c < low || c > high) return -i;
    low = 0x80;
    high = 0xBF;
    value = (value << 6) | (c & 0x3F);
  }
  *out = value;
  return needed + 1;
}

}  // namespace

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t c;
    const int length = sequence_length(text, begin, &c);
    // The length is tested first, as c is not set for an invalid sequence.
    if (length < 0 || !is_unicode_space(c)) break;
    begin += static_cast<std::size_t>(length);
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    char32_t c;
    const int length = sequence_length(text, start, &c);
    // The sequence must end exactly at end. In "x", space, 0x80, stepping back lands on the space,
    // whose length 1 falls short, so the stray byte and the space both stay.
    if (length < 0 || start + static_cast<std::size_t>(length) != end || !is_unicode_space(c)) {
      break;
    }
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string decode_utf8_replace(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    char32_t c;
    const int length = sequence_length(bytes, pos, &c);
    if (length > 0) {
      out.append(bytes.substr(pos, static_cast<std::size_t>(length)));
      pos += static_cast<std::size_t>(length);
    } else {
      // One replacement stands for the whole invalid part: E2 82 41 becomes U+FFFD and "A".
      append_utf8(out, kReplacement);
      pos += static_cast<std::size_t>(-length);
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    char32_t c;
    const int length = sequence_length(bytes, pos, &c);
    if (length < 0) return false;
    pos += static_cast<std::size_t>(length);
  }
  return true;
}

// The caller passes a code point of at most U+10FFFF, not a surrogate. U+FFFD comes out as EF BF
// BD.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// pos must be below text.size(). Invalid input advances by one byte, unlike in
// decode_utf8_replace, so E2 82 yields two replacements here.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
  char32_t c;
  const int length = sequence_length(text, pos, &c);
  if (length < 0) {
    ++pos;
    return kReplacement;
  }
  pos += static_cast<std::size_t>(length);
  return c;
}

int decimal_digit_value(char32_t c) {
  // Finds the first zero above c; the entry before it is the only one whose ten digits can include
  // c.
  const auto it = std::upper_bound(kDigitZeros.begin(), kDigitZeros.end(), c);
  if (it == kDigitZeros.begin()) return -1;
  const char32_t zero = *(it - 1);
  return c - zero < 10 ? static_cast<int>(c - zero) : -1;
}

int IntegerText::sign() const {
  if (magnitude == "0") return 0;
  return negative ? -1 : 1;
}

std::optional<std::int64_t> IntegerText::to_int64() const {
  // 2^63, the magnitude of the smallest int64; one more than the largest positive value.
  constexpr std::uint64_t kMaxMagnitude =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
  if (magnitude.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char d : magnitude) {
    const std::uint64_t digit = static_cast<std::uint64_t>(d - '0');
    // Tested before multiplying, so value never passes 2^63. With 922337203685477580 read so far,
    // a next digit 8 is accepted and 9 is refused.
    if (value > (kMaxMagnitude - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (negative) {
    // Handled apart because +2^63 has no int64 to negate.
    if (value == kMaxMagnitude) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(value);
  }
  if (value == kMaxMagnitude) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

bool IntegerText::greater_than(std::uint64_t limit) const {
  if (negative) return false;
  const std::string limit_text = std::to_string(limit);
  // Without leading zeros the longer number is the larger, and at equal length text order is
  // numeric order.
  if (magnitude.size() != limit_text.size()) return magnitude.size() > limit_text.size();
  return magnitude > limit_text;
}

std::string IntegerText::to_string() const { return (sign() < 0 ? "-" : "") + magnitude; }

std::optional<IntegerText> parse_integer_text(std::string_view text) {
  text = trim(text);
  IntegerText result;
  std::size_t pos = 0;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    result.negative = text[pos] == '-';
    ++pos;
  }
  std::string digits;
  bool last_was_digit = false;
  while (pos < text.size()) {
    if (text[pos] == '_') {
      // A single underscore between two digits.
      if (!last_was_digit) return std::nullopt;
      last_was_digit = false;
      ++pos;
      continue;
    }
    const int value = decimal_digit_value(next_code_point(text, pos));
    if (value < 0) return std::nullopt;
    digits += static_cast<char>('0' + value);
    last_was_digit = true;
  }
  if (digits.empty() || !last_was_digit) return std::nullopt;
  const auto first = digits.find_first_not_of('0');
  result.magnitude = first == std::string::npos ? "0" : digits.substr(first);
  // "-0" becomes plain zero, so greater_than, which looks at negative alone, and sign agree on it.
  if (result.magnitude == "0") result.negative = false;
  return result;
}

}  // namespace norta
