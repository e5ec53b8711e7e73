#include "common/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace norta {
namespace {

void write_string(std::string& out, const std::string& text, JsonEscape escape) {
  out +=
      Json(text).dump(-1, ' ', escape == JsonEscape::kAllNonAscii, Json::error_handler_t::replace);
}

void write_value(std::string& out, const Json& value, JsonEscape escape) {
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ", ";
        first = false;
        write_string(out, key, escape);
        out += ": ";
        write_value(out, member, escape);
      }
      out += '}';
      break;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ", ";
        first = false;
        write_value(out, element, escape);
      }
      out += ']';
      break;
    }
    case Json::value_t::string:
      write_string(out, value.get_ref<const std::string&>(), escape);
      break;
    case Json::value_t::binary:
      if (is_number_literal(value)) {
        out += number_literal_text(value);
      } else {
        out += value.dump();
      }
      break;
    case Json::value_t::number_float: {
      const double number = value.get<double>();
      if (std::isnan(number)) {
        out += "NaN";
      } else if (std::isinf(number)) {
        out += number > 0 ? "Infinity" : "-Infinity";
      } else {
        out += format_float(number);
      }
      break;
    }
    default:
      out += value.dump();
      break;
  }
}

__extension__ typedef __int128 Int128;

// A number or boolean as an exact value: integers (booleans as 0 and 1) in 128 bits, floats
// apart; an integer literal beyond 38 digits as its sign and digits ("-123...").
struct Numeric {
  bool is_float = false;
  Int128 integer = 0;
  double real = 0.0;
  std::string big;
};

bool is_integer_literal(std::string_view text) {
  return text.find_first_of(".eE") == std::string_view::npos;
}

// An integer literal ("-0", "123456789012345678901234") as a Numeric.
Numeric integer_literal_numeric(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  std::string_view digits = text.substr(negative ? 1 : 0);
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  Numeric numeric;
  if (digits.size() > 38) {
    numeric.big = (negative ? "-" : "") + std::string(digits);
    return numeric;
  }
  for (const char c : digits) numeric.integer = numeric.integer * 10 + (c - '0');
  if (negative) numeric.integer = -numeric.integer;
  return numeric;
}

std::optional<Numeric> numeric_of(const Json& value) {
  if (is_number_literal(value)) {
    const std::string_view text = number_literal_text(value);
    if (is_integer_literal(text)) return integer_literal_numeric(text);
    return Numeric{true, 0, number_literal_double(value), {}};
  }
  switch (value.type()) {
    case Json::value_t::boolean:
      return Numeric{false, value.get<bool>() ? 1 : 0, 0.0, {}};
    case Json::value_t::number_integer:
      return Numeric{false, value.get<std::int64_t>(), 0.0, {}};
    case Json::value_t::number_unsigned:
      return Numeric{false, static_cast<Int128>(value.get<std::uint64_t>()), 0.0, {}};
    case Json::value_t::number_float:
      return Numeric{true, 0, value.get<double>(), {}};
    default:
      return std::nullopt;
  }
}

bool numeric_equal(const Numeric& a, const Numeric& b) {
  if (!a.big.empty() || !b.big.empty()) {
    if (!a.big.empty() && !b.big.empty()) return a.big == b.big;
    const Numeric& big = a.big.empty() ? b : a;
    const Numeric& other = a.big.empty() ? a : b;
    // Beyond 38 digits no 128-bit integer matches; a float does only when it is that integer.
    if (!other.is_float || !std::isfinite(other.real) || std::trunc(other.real) != other.real) {
      return false;
    }
    char digits[400];
    std::snprintf(digits, sizeof digits, "%.0f", other.real);
    return big.big == digits;
  }
  if (a.is_float && b.is_float) return a.real == b.real;
  if (!a.is_float && !b.is_float) return a.integer == b.integer;
  const Numeric& real = a.is_float ? a : b;
  const Numeric& whole = a.is_float ? b : a;
  // Exact comparison: a float equals an integer only when it is that integer.
  if (!std::isfinite(real.real) || std::trunc(real.real) != real.real) return false;
  if (std::fabs(real.real) >= 1e30) return false;
  return static_cast<Int128>(real.real) == whole.integer;
}

}  // namespace

bool json_equal(const Json* a, const Json& b) {
  static const Json null_value;
  const Json& left = a ? *a : null_value;
  const auto left_number = numeric_of(left);
  const auto right_number = numeric_of(b);
  if (left_number || right_number) {
    return left_number && right_number && numeric_equal(*left_number, *right_number);
  }
  if (left.type() != b.type()) return false;
  switch (left.type()) {
    case Json::value_t::array: {
      if (left.size() != b.size()) return false;
      for (std::size_t i = 0; i < left.size(); ++i) {
        if (!json_equal(left[i], b[i])) return false;
      }
      return true;
    }
    case Json::value_t::object: {
      if (left.size() != b.size()) return false;
      for (const auto& [key, member] : left.items()) {
        const Json* other = find_member(b, key);
        if (other == nullptr || !json_equal(member, *other)) return false;
      }
      return true;
    }
    default:
      return left == b;
  }
}

std::string write_json(const Json& value, JsonEscape escape) {
  std::string out;
  write_value(out, value, escape);
  return out;
}

namespace {

// A number whose text the writer would not give back: its place among the numbers of the text
// (0 for the first), where it stands, and whether it lies beyond the double range.
struct LiteralToken {
  std::size_t ordinal = 0;
  std::size_t offset = 0;
  std::size_t length = 0;
  bool beyond_range = false;
};

bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number_text(std::string_view text) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    return i > start;
  };
  if (i < text.size() && text[i] == '-') ++i;
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == text.size();
}

enum class NumberForm { kAsWritten, kLiteral, kBeyondRange };

// How the reader keeps `number` (a JSON number): as the parser's value when the writer gives its
// text back, else as a literal; kBeyondRange for one the parser would refuse as out of range
// (1e400, an integer of hundreds of digits).
NumberForm number_form(std::string_view number) {
  const char* first = number.data();
  const char* last = number.data() + number.size();
  if (number.find_first_of(".eE") == std::string_view::npos) {
    char written[24];
    std::to_chars_result end{};
    if (number.front() == '-') {
      std::int64_t value = 0;
      const auto read = std::from_chars(first, last, value);
      if (read.ec == std::errc() && read.ptr == last) {
        end = std::to_chars(written, written + sizeof written, value);
      }
    } else {
      std::uint64_t value = 0;
      const auto read = std::from_chars(first, last, value);
      if (read.ec == std::errc() && read.ptr == last) {
        end = std::to_chars(written, written + sizeof written, value);
      }
    }
    if (end.ptr != nullptr) {
      return std::string_view(written, static_cast<std::size_t>(end.ptr - written)) == number
                 ? NumberForm::kAsWritten
                 : NumberForm::kLiteral;
    }
    // Beyond 64 bits the parser reads a double.
  }
  double value = 0;
  const auto read = std::from_chars(first, last, value);
  if (read.ec == std::errc::result_out_of_range) return NumberForm::kBeyondRange;
  if (read.ec != std::errc() || read.ptr != last) return NumberForm::kLiteral;
  return format_float(value) == number ? NumberForm::kAsWritten : NumberForm::kLiteral;
}

// "line 2, column 5" of the byte at `offset`, both counted from 1.
std::string place_of(std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(offset - line_start + 1);
}

// One linear pass over the text: throws JsonTooDeep when brackets outside strings nest deeper
// than MAX_JSON_DEPTH, throws std::runtime_error at a run of number characters outside strings
// that is no JSON number ("01", "1e999e9"), and returns the numbers the writer would change. In
// JSON text a digit or a minus sign outside a string always begins a number, so the numbers
// counted here are the parser's, one for one. Other malformed text is left to the parser.
std::vector<LiteralToken> scan_text(std::string_view text) {
  std::vector<LiteralToken> literals;
  std::size_t depth = 0;
  std::size_t ordinal = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > MAX_JSON_DEPTH) {
        throw JsonTooDeep("JSON nested deeper than " + std::to_string(MAX_JSON_DEPTH) +
                          " levels at byte " + std::to_string(i));
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    } else if (c == '-' || is_digit(c)) {
      std::size_t end = i + 1;
      while (end < text.size() && is_number_char(text[end])) ++end;
      const std::string_view number = text.substr(i, end - i);
      if (!is_json_number_text(number)) {
        // The run holds only number characters, so it may be quoted; a long one is cut.
        const std::string_view shown = number.substr(0, 40);
        throw std::runtime_error("JSON syntax error at " + place_of(text, i) + ": not a number: '" +
                                 std::string(shown) +
                                 (shown.size() < number.size() ? "...'" : "'"));
      }
      if (const NumberForm form = number_form(number); form != NumberForm::kAsWritten) {
        literals.push_back({ordinal, i, number.size(), form == NumberForm::kBeyondRange});
      }
      ++ordinal;
      i = end - 1;
    }
  }
  return literals;
}

// The tree builder of nlohmann's parser, with the numbers that scan_text found the writer would
// change added as number literals in place of the parser's values.
class LiteralKeepingBuilder {
 public:
  using Builder = nlohmann::detail::json_sax_dom_parser<Json>;
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  LiteralKeepingBuilder(Json& result, std::string_view text, std::vector<LiteralToken> literals)
      : builder_(result, true), text_(text), literals_(std::move(literals)) {}

  bool null() { return builder_.null(); }
  bool boolean(bool value) { return builder_.boolean(value); }
  bool number_integer(number_integer_t value) {
    return as_literal() || builder_.number_integer(value);
  }
  bool number_unsigned(number_unsigned_t value) {
    return as_literal() || builder_.number_unsigned(value);
  }
  bool number_float(number_float_t value, const string_t&) {
    return as_literal() || builder_.number_float(value, {});
  }
  bool string(string_t& value) { return builder_.string(value); }
  bool binary(binary_t& value) { return builder_.binary(value); }
  bool start_object(std::size_t size) { return builder_.start_object(size); }
  bool key(string_t& value) { return builder_.key(value); }
  bool end_object() { return builder_.end_object(); }
  bool start_array(std::size_t size) { return builder_.start_array(size); }
  bool end_array() { return builder_.end_array(); }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
    return builder_.parse_error(position, token, error);
  }

 private:
  // Counts one number; adds it as a literal when it is the next one scan_text kept.
  bool as_literal() {
    const std::size_t ordinal = ordinal_++;
    if (next_ >= literals_.size() || literals_[next_].ordinal != ordinal) return false;
    const LiteralToken token = literals_[next_++];
    Json value = number_literal(text_.substr(token.offset, token.length));
    builder_.binary(value.get_binary());
    return true;
  }

  Builder builder_;
  std::string_view text_;
  std::vector<LiteralToken> literals_;
  std::size_t next_ = 0;
  std::size_t ordinal_ = 0;
};

}  // namespace

Json number_literal(std::string_view text) {
  return Json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), NUMBER_LITERAL_SUBTYPE);
}

bool is_number_literal(const Json& value) {
  return value.is_binary() && value.get_binary().has_subtype() &&
         value.get_binary().subtype() == NUMBER_LITERAL_SUBTYPE;
}

std::string_view number_literal_text(const Json& value) {
  if (!is_number_literal(value)) return {};
  const auto& bytes = value.get_binary();
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool is_json_number(const Json& value) { return value.is_number() || is_number_literal(value); }

double json_number_double(std::string_view text) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  const bool negative = !text.empty() && text.front() == '-';
  double value = 0;
  const auto read = std::from_chars(first, last, value);
  if (read.ec != std::errc::result_out_of_range) return read.ec == std::errc() ? value : NAN;
  // Beyond the range: an infinity when the number is large, a zero when it is small. Its size is
  // the exponent plus the place of the first non-zero digit against the decimal point.
  const std::size_t mark = text.find_first_of("eE");
  const std::string_view mantissa = text.substr(negative ? 1 : 0, mark - (negative ? 1 : 0));
  std::int64_t magnitude = 0;
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  const std::size_t leading = mantissa.find_first_not_of("0.");
  if (leading == std::string_view::npos) return negative ? -0.0 : 0.0;
  magnitude = leading < point ? static_cast<std::int64_t>(point - leading)
                              : -static_cast<std::int64_t>(leading - point - 1);
  if (mark != std::string_view::npos) {
    std::string_view exponent = text.substr(mark + 1);
    const bool exponent_negative = exponent.starts_with('-');
    if (exponent.starts_with('-') || exponent.starts_with('+')) exponent.remove_prefix(1);
    // Saturates: any exponent of more than 18 digits outweighs every mantissa a text can hold.
    std::int64_t e = 0;
    for (const char c : exponent) {
      e = e > 100000000000000000 ? e : e * 10 + (c - '0');
    }
    magnitude = exponent_negative ? magnitude - e : magnitude + e;
  }
  const double size = magnitude > 0 ? INFINITY : 0.0;
  return negative ? -size : size;
}

double number_literal_double(const Json& value) {
  return json_number_double(number_literal_text(value));
}

Json parse_json(std::string_view text, std::size_t max_bytes) {
  if (text.size() > max_bytes) {
    throw JsonTooLarge("JSON 文本超过 " + std::to_string(max_bytes / (1024 * 1024)) + " MiB（" +
                       std::to_string(text.size()) + " 字节）");
  }
  std::vector<LiteralToken> literals = scan_text(text);
  // Numbers beyond the double range would stop the parser: it reads a same-length "0" instead
  // (offsets in its messages stay right), and the literal's text comes from `text`.
  std::string readable;
  for (const LiteralToken& token : literals) {
    if (!token.beyond_range) continue;
    if (readable.empty()) readable.assign(text);
    std::string zero(token.length, ' ');
    zero.front() = '0';
    readable.replace(token.offset, token.length, zero);
  }
  const std::string_view input = readable.empty() ? text : std::string_view(readable);
  Json result;
  LiteralKeepingBuilder builder(result, text, std::move(literals));
  try {
    Json::sax_parse(input.begin(), input.end(), &builder);
  } catch (const Json::exception& error) {
    throw std::runtime_error(error.what());
  }
  return result;
}

std::string format_float(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
  // scientific is [-]d[.ddd]e±XX
  const std::size_t e = scientific.find('e');
  std::string_view mantissa = scientific.substr(0, e);
  int exponent = 0;
  const std::string_view exponent_text = scientific.substr(e + 1);
  // from_chars takes no plus sign.
  const std::size_t digits_at = exponent_text.starts_with('+') ? 1 : 0;
  std::from_chars(exponent_text.data() + digits_at, exponent_text.data() + exponent_text.size(),
                  exponent);
  std::string sign;
  if (!mantissa.empty() && mantissa.front() == '-') {
    sign = "-";
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  const int decimal_point = exponent + 1;
  std::string out = sign;
  if (decimal_point > -4 && decimal_point <= 16) {
    if (decimal_point <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-decimal_point), '0');
      out += digits;
    } else if (static_cast<std::size_t>(decimal_point) >= digits.size()) {
      out += digits;
      out.append(static_cast<std::size_t>(decimal_point) - digits.size(), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(decimal_point));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(decimal_point));
    }
    return out;
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += 'e';
  out += exponent < 0 ? '-' : '+';
  const int magnitude = std::abs(exponent);
  if (magnitude < 10) out += '0';
  out += std::to_string(magnitude);
  return out;
}

bool is_truthy(const Json* value) {
  if (value == nullptr) return false;
  switch (value->type()) {
    case Json::value_t::null:
      return false;
    case Json::value_t::boolean:
      return value->get<bool>();
    case Json::value_t::number_integer:
      return value->get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value->get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return value->get<double>() != 0.0;
    case Json::value_t::string:
      return !value->get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !value->empty();
    case Json::value_t::binary:
      if (const auto number = numeric_of(*value); number && is_number_literal(*value)) {
        return number->is_float ? number->real != 0.0
                                : number->integer != 0 || !number->big.empty();
      }
      return true;
    default:
      return true;
  }
}

const Json* find_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const Json* first_truthy(const Json& object, std::initializer_list<std::string_view> keys) {
  for (const auto key : keys) {
    const Json* member = find_member(object, key);
    if (is_truthy(member)) return member;
  }
  return nullptr;
}

namespace {

template <typename Value>
Value& require_type(Value& value, Json::value_t type) {
  if (value.type() != type) {
    throw Json::type_error::create(
        302,
        std::string("type must be ") + Json(type).type_name() + ", but is " + value.type_name(),
        &value);
  }
  return value;
}

}  // namespace

const Json& require_object(const Json& value) { return require_type(value, Json::value_t::object); }
Json& require_object(Json& value) { return require_type(value, Json::value_t::object); }
const Json& require_array(const Json& value) { return require_type(value, Json::value_t::array); }

bool is_numeric_zero(const Json* value) {
  if (value == nullptr) return false;
  if (value->is_boolean()) return !value->get<bool>();
  if (is_json_number(*value)) return !is_truthy(value);
  return false;
}

}  // namespace norta
