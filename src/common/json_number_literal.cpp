#include "common/json_number_literal.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <system_error>
#include <vector>

namespace norta {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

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

}  // namespace norta
