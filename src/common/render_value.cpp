#include "common/render_value.h"

#include <cstdio>
#include <string_view>

#include "common/json_number_literal.h"

namespace norta {
namespace {

// Quotes a text inside a container: single quotes, or double quotes when the text holds a single
// quote and no double quote; the backslash, the chosen quote and control characters escaped.
std::string quote(const std::string& text) {
  const bool has_single = text.find('\'') != std::string::npos;
  const bool has_double = text.find('"') != std::string::npos;
  const char quote_char = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote_char);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == static_cast<unsigned char>(quote_char)) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    } else if (c == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // C1 control characters U+0080 to U+009F.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(text[i + 1]));
      out += escaped;
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += quote_char;
  return out;
}

// A number literal as the number it stands for: an integer in decimal without a sign on zero
// ("-0" as "0"), any other number as format_float of its nearest double ("1e400" as "inf").
std::string render_number_literal(std::string_view text) {
  if (text.find_first_of(".eE") == std::string_view::npos) {
    const bool negative = text.starts_with('-');
    std::string_view digits = text.substr(negative ? 1 : 0);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    std::string rendered = negative && digits != "0" ? "-" : "";
    rendered += digits;
    return rendered;
  }
  return format_float(json_number_double(text));
}

std::string render(const Json& value, bool nested) {
  switch (value.type()) {
    case Json::value_t::null:
      return "None";
    case Json::value_t::boolean:
      return value.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return format_float(value.get<double>());
    case Json::value_t::binary:
      if (is_number_literal(value)) return render_number_literal(number_literal_text(value));
      return value.dump();
    case Json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      return nested ? quote(text) : text;
    }
    case Json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ", ";
        first = false;
        out += render(element, true);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ", ";
        first = false;
        out += quote(key);
        out += ": ";
        out += render(member, true);
      }
      return out + "}";
    }
    default:
      return value.dump();
  }
}

}  // namespace

std::string render_value(const Json& value) { return render(value, false); }

}  // namespace norta
