#include "common/json.h"

#include "common/json_number_literal.h"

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
