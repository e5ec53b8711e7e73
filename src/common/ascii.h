// ASCII byte classes and case mapping that are the same in every locale.
//
// The <cctype> functions follow the C locale, which the window toolkit sets from the user's
// environment: in a single-byte locale they class bytes from 0x80 up as letters or spaces and
// map their case. Protocol text (header names, percent-encoding, charset names, signatures) is
// classified here instead; no byte from 0x80 up is ever a letter, digit or space, and case
// mapping touches only A–Z and a–z.
//
//   if (equals_ignoring_ascii_case(name, "Content-Length")) ...
//   std::string lower = ascii_lower("Content-Type");  // "content-type"
#pragma once

#include <string>
#include <string_view>

namespace norta {

constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool is_ascii_alpha(char c) { return is_ascii_upper(c) || is_ascii_lower(c); }
constexpr bool is_ascii_alnum(char c) { return is_ascii_alpha(c) || is_ascii_digit(c); }

// Space, tab, LF, vertical tab, form feed and CR: what isspace gives in the "C" locale.
constexpr bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The value of a hex digit in either case, or -1.
constexpr int hex_digit_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char ascii_lower(char c) {
  return is_ascii_upper(c) ? static_cast<char>(c - 'A' + 'a') : c;
}

// `text` with A–Z lowered; every other byte unchanged.
std::string ascii_lower(std::string_view text);

// Equal when A–Z and a–z are taken as the same; every other byte compares exactly.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);
bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix);

}  // namespace norta
