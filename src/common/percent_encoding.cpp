/*
 * Encoding and decoding each run through one shared function, and the public functions pick its
 * flags; percent_decode_strict checks the escapes first. Form encoding has an empty keep list, so
 * a literal "+" becomes "%2B" and stays distinct from a space. Decoding is a single pass: "%2541"
 * becomes "%41", not "A".
 */
#include "common/percent_encoding.h"

namespace norta {
namespace {

constexpr char HEX[] = "0123456789ABCDEF";

std::string encode(std::string_view bytes, std::string_view keep, bool space_as_plus) {
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    if (is_unreserved(c) || keep.find(c) != std::string_view::npos) {
      out += c;
    } else if (space_as_plus && c == ' ') {
      out += '+';
    } else {
      // Goes through unsigned char, since a negative char would index HEX below zero: byte 0xE9
      // gives 14 and 9, so "%E9".
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += HEX[byte >> 4];
      out += HEX[byte & 0x0f];
    }
  }
  return out;
}

std::string decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (plus_as_space && c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
               hex_digit_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string percent_encode(std::string_view bytes, std::string_view keep) {
  return encode(bytes, keep, false);
}

std::string form_encode(std::string_view bytes) { return encode(bytes, {}, true); }

std::string percent_decode(std::string_view text) { return decode(text, false); }

std::string form_decode_bytes(std::string_view text) { return decode(text, true); }

std::optional<std::string> percent_decode_strict(std::string_view text) {
  // Steps over each checked escape by three bytes, so its hex digits are not looked at again.
  for (std::size_t at = text.find('%'); at != std::string_view::npos; at = text.find('%', at + 3)) {
    if (at + 2 >= text.size() || hex_digit_value(text[at + 1]) < 0 ||
        hex_digit_value(text[at + 2]) < 0) {
      return std::nullopt;
    }
  }
  return decode(text, false);
}

}  // namespace norta
