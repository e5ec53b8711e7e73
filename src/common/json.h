// The JSON value, its reader and the exact writer.
//
// Parsed JSON keeps member order, keeps integers apart from fractional numbers, and a member
// repeated inside one object keeps its first place with its last value. The writer puts ", "
// between items and ": " after keys, with no indentation.
//
// Numbers are kept as written. A number whose text the writer would not give back from the
// parsed value is read as a number literal (common/json_number_literal.h), written back as its
// text. The helpers below (equality, truthiness, render_value) read a literal as the number it
// writes; code that takes numbers apart by type must ask is_number_literal first.
//
//   Json body = Json::object();
//   body["ok"] = true;
//   write_json(body);  // {"ok": true}
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace norta {

using Json = nlohmann::ordered_json;

enum class JsonEscape {
  // Non-ASCII characters as themselves; only the quotation mark, the backslash and control
  // characters below U+0020 escaped (answers to the browser, bodies sent to Hikoon).
  kControlOnly,
  // Every non-ASCII character as lower-case \uXXXX, beyond U+FFFF as a surrogate pair.
  kAllNonAscii,
};

std::string write_json(const Json& value, JsonEscape escape = JsonEscape::kControlOnly);

// The deepest nesting of arrays and objects that parse_json accepts. The writer, render_value,
// comparisons and copies recurse once per level; the bound keeps that within any thread's stack
// whatever an outside peer sends.
inline constexpr std::size_t MAX_JSON_DEPTH = 256;

// A JSON text nested deeper than MAX_JSON_DEPTH. Not a syntax error: the text may well be JSON.
class JsonTooDeep : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The longest JSON text that parse_json reads unless told otherwise. Every JSON it reads comes
// from outside (Hikoon, the browser, whatever holds the service's port); the tree takes several
// times the text's size, so the bound keeps a hostile answer from taking the machine's memory.
inline constexpr std::size_t MAX_JSON_BYTES = 16 * 1024 * 1024;

// A JSON text longer than the bound; what() is the user's text ("JSON 文本超过 16 MiB（…字节）").
class JsonTooLarge : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses one JSON text. A text longer than `max_bytes` throws JsonTooLarge and one nested deeper
// than MAX_JSON_DEPTH throws JsonTooDeep, both before any value is built; any other text that is
// not JSON (a run of number characters that is no JSON number, "01" or "1e999e9", included)
// throws std::runtime_error with the parser's own description. Numbers are read without regard
// to the process's locale.
Json parse_json(std::string_view text, std::size_t max_bytes = MAX_JSON_BYTES);

// The shortest text that reads back as `value`, always with a fraction or an exponent
// (fixed notation from 1e-4 up to below 1e16) ("3.0", "1e+16", "1e-05").
std::string format_float(double value);

// False for absent (nullptr), null, false, 0, 0.0 (a number literal of the value 0 too), "", []
// and {}; true otherwise.
bool is_truthy(const Json* value);
inline bool is_truthy(const Json& value) { return is_truthy(&value); }

// "else": the first member of `object` among `keys` that is truthy, or nullptr. `object` that is
// not an object has no members.
const Json* first_truthy(const Json& object, std::initializer_list<std::string_view> keys);

// The member `key` of `object`, or nullptr when absent or when `object` is not an object.
const Json* find_member(const Json& object, std::string_view key);

// `value` itself when it is an object (an array); else throws the JSON library's own type_error,
// "[json.exception.type_error.302] type must be object, but is null". For reads that must stop
// where a member is present but of the wrong type.
const Json& require_object(const Json& value);
Json& require_object(Json& value);
const Json& require_array(const Json& value);

// Numerically 0: 0, 0.0 or false. Absent and null are never 0.
bool is_numeric_zero(const Json* value);

// Equality of values read from Hikoon: numeric between numbers, false and true counting as 0 and
// 1 (3 equals 3.0, false equals 0), exact between texts, element by element between arrays,
// member by member (in any order) between objects; a number never equals a text and null
// equals only null. Absent (nullptr) reads as null.
bool json_equal(const Json* a, const Json& b);
inline bool json_equal(const Json& a, const Json& b) { return json_equal(&a, b); }

}  // namespace norta
