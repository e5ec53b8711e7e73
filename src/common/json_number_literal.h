// Number literals: a JSON number kept as its text, where the writer would not give that text back
// from the parsed value (an integer beyond 64 bits, -0, 1e400,
// 0.1000000000000000055511151231257827, 1E2, 2.50). parse_json (common/json.h) reads such numbers
// as literals; write_json writes a literal back as its text, through every copy of the tree. A
// literal is stored as a binary value of subtype NUMBER_LITERAL_SUBTYPE holding the number's text;
// JSON text never yields binary values otherwise. Code that takes numbers apart by type must ask
// is_number_literal first.
//
//   const Json value = parse_json("[1E2]")[0];
//   is_number_literal(value);          // true
//   number_literal_text(value);        // "1E2"
//   number_literal_double(value);      // 100.0
#pragma once

#include <cstdint>
#include <string_view>

#include "common/json.h"

namespace norta {

inline constexpr std::uint64_t NUMBER_LITERAL_SUBTYPE = 0x6e756d;  // "num"

// The number literal of `text` (a JSON number as written).
Json number_literal(std::string_view text);
bool is_number_literal(const Json& value);
// The text of a number literal; empty for any other value.
std::string_view number_literal_text(const Json& value);
// Any number: integer, fraction or number literal.
bool is_json_number(const Json& value);
// A number literal's value as a double (the nearest; an infinity beyond the range).
double number_literal_double(const Json& value);
// The same for the text of a JSON number. Whatever the process's locale ("1.5e3" is 1500.0).
double json_number_double(std::string_view text);

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?: a JSON number, whole.
bool is_json_number_text(std::string_view text);

enum class NumberForm { kAsWritten, kLiteral, kBeyondRange };

// How the reader keeps `number` (a JSON number): as the parser's value when the writer gives its
// text back, else as a literal; kBeyondRange for one the parser would refuse as out of range
// (1e400, an integer of hundreds of digits).
NumberForm number_form(std::string_view number);

}  // namespace norta
