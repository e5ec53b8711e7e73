#include "service/mime_header.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>

#include "common/ascii.h"
#include "common/percent_encoding.h"
#include "common/text.h"
#include "platform/charsets.h"

namespace norta {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && is_ascii_space(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

// Bytes in a charset named by the sender; a charset nobody knows is read as UTF-8 rather than
// failing, because a file name must not sink the whole form.
std::string decode_named_charset(std::string_view bytes, std::string_view charset) {
  if (charset.empty() || !is_known_charset(charset)) {
    return decode_utf8_replace(bytes);
  }
  return decode_charset(bytes, charset);
}

// --- RFC 2047 -------------------------------------------------------------------------------

struct EncodedWord {
  std::string charset;  // lower case, language suffix removed
  std::string bytes;
  std::size_t end = 0;  // index after the closing "?="
};

std::string decode_base64_lenient(std::string_view text) {
  std::string out;
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '+') {
      v = 62;
    } else if (c == '/') {
      v = 63;
    } else if (c == '=') {
      break;
    } else {
      continue;
    }
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      out.push_back(static_cast<char>((bits >> bit_count) & 0xFF));
    }
  }
  return out;
}

std::string decode_q(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_') {
      out.push_back(' ');
    } else if (c == '=' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
               hex_digit_value(text[i + 2]) >= 0) {
      out.push_back(
          static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<EncodedWord> match_encoded_word(std::string_view text, std::size_t pos,
                                              std::size_t last_close) {
  if (text.substr(pos, 2) != "=?") {
    return std::nullopt;
  }
  // Charset names are short; bounding the search keeps hostile headers linear.
  const std::size_t charset_end = text.substr(0, pos + 2 + 64).find('?', pos + 2);
  if (charset_end == std::string_view::npos || charset_end + 2 >= text.size() ||
      text[charset_end + 2] != '?') {
    return std::nullopt;
  }
  const char encoding = text[charset_end + 1];
  if (encoding != 'b' && encoding != 'B' && encoding != 'q' && encoding != 'Q') {
    return std::nullopt;
  }
  std::string_view charset = text.substr(pos + 2, charset_end - pos - 2);
  charset = charset.substr(0, charset.find('*'));  // RFC 2231 language suffix
  if (charset.empty() || !is_known_charset(charset)) {
    return std::nullopt;
  }
  const std::size_t data_start = charset_end + 3;
  if (last_close == std::string_view::npos || data_start > last_close) {
    return std::nullopt;  // no terminator left: saves a scan to the end for every "=?"
  }
  const std::size_t data_end = text.find("?=", data_start);
  if (data_end == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view data = text.substr(data_start, data_end - data_start);
  EncodedWord word;
  word.charset = ascii_lower(charset);
  word.bytes = (encoding == 'b' || encoding == 'B') ? decode_base64_lenient(data) : decode_q(data);
  word.end = data_end + 2;
  return word;
}

// --- Parameters -----------------------------------------------------------------------------

struct RawParameter {
  std::string name;  // lower case, as written (with any "*" marks)
  std::string value;
  bool quoted = false;
};

// Reads "; name=value" pairs after the disposition type.
std::vector<RawParameter> scan_parameters(std::string_view text) {
  std::vector<RawParameter> out;
  std::size_t pos = 0;
  const std::size_t n = text.size();
  while (pos < n) {
    while (pos < n && (is_ascii_space(text[pos]) || text[pos] == ';')) {
      ++pos;
    }
    const std::size_t name_start = pos;
    while (pos < n && text[pos] != '=' && text[pos] != ';') {
      ++pos;
    }
    if (pos >= n || text[pos] == ';') {
      continue;  // a name without a value says nothing
    }
    RawParameter parameter;
    parameter.name = ascii_lower(trim_ascii(text.substr(name_start, pos - name_start)));
    ++pos;  // '='
    while (pos < n && is_blank(text[pos])) {
      ++pos;
    }
    if (pos < n && text[pos] == '"') {
      parameter.quoted = true;
      ++pos;
      while (pos < n && text[pos] != '"') {
        if (text[pos] == '\\' && pos + 1 < n) {
          ++pos;  // the backslash goes, the character after it stays whatever it is
        }
        parameter.value.push_back(text[pos]);
        ++pos;
      }
    } else {
      const std::size_t start = pos;
      while (pos < n && !is_ascii_space(text[pos]) && text[pos] != ';') {
        ++pos;
      }
      parameter.value = std::string(text.substr(start, pos - start));
    }
    while (pos < n && text[pos] != ';') {
      ++pos;
    }
    if (!parameter.name.empty()) {
      out.push_back(std::move(parameter));
    }
  }
  return out;
}

struct ParameterName {
  std::string base;
  bool extended = false;
  std::optional<unsigned> section;
};

ParameterName split_parameter_name(std::string_view name) {
  ParameterName out;
  if (!name.empty() && name.back() == '*') {
    out.extended = true;
    name.remove_suffix(1);
  }
  const std::size_t star = name.rfind('*');
  if (star != std::string_view::npos && star + 1 < name.size() && star > 0) {
    const std::string_view digits = name.substr(star + 1);
    if (digits.size() <= 6 && std::all_of(digits.begin(), digits.end(), is_ascii_digit)) {
      unsigned section = 0;
      std::from_chars(digits.data(), digits.data() + digits.size(), section);
      out.section = section;
      name = name.substr(0, star);
    }
  }
  out.base = std::string(name);
  return out;
}

// charset'language'percent-encoded: returns the charset and leaves the encoded rest in `value`.
std::string take_extended_charset(std::string& value) {
  const std::size_t first = value.find('\'');
  if (first == std::string::npos) {
    return {};
  }
  const std::size_t second = value.find('\'', first + 1);
  if (second == std::string::npos) {
    return {};
  }
  std::string charset = value.substr(0, first);
  value.erase(0, second + 1);
  return charset;
}

std::string decode_single(const RawParameter& raw, bool extended) {
  if (!extended) {
    return raw.quoted ? decode_encoded_words(raw.value) : raw.value;
  }
  std::string value = raw.value;
  const std::string charset = take_extended_charset(value);
  return decode_named_charset(percent_decode(value), charset);
}

// RFC 2231 continuations: sections in number order; the charset comes from an extended
// section 0. Runs of extended sections are decoded together, plain sections stay as written.
std::string decode_sections(const std::map<unsigned, const RawParameter*>& sections) {
  std::string out;
  std::string charset;
  std::string pending;
  for (const auto& [number, raw] : sections) {
    const ParameterName name = split_parameter_name(raw->name);
    if (!name.extended) {
      out += decode_named_charset(pending, charset);
      pending.clear();
      out += raw->value;
      continue;
    }
    std::string value = raw->value;
    if (number == 0) {
      charset = take_extended_charset(value);
    }
    pending += percent_decode(value);
  }
  out += decode_named_charset(pending, charset);
  return out;
}

}  // namespace

std::vector<PartHeader> parse_part_headers(std::string_view block) {
  std::vector<PartHeader> raw;
  bool continuing = false;  // the previous line was a header that a folded line may extend
  std::size_t pos = 0;
  while (pos < block.size()) {
    std::size_t end = block.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) {
      end = block.size();
    }
    const std::string_view line = block.substr(pos, end - pos);
    pos = end;
    if (pos < block.size()) {
      pos += (block.substr(pos, 2) == "\r\n") ? 2 : 1;
    }
    if (line.empty()) {
      continuing = false;
      continue;
    }
    if (is_blank(line.front())) {
      if (continuing) {
        raw.back().value += line;
      }
      continue;
    }
    const std::size_t colon = line.find(':');
    const std::string_view name =
        colon == std::string_view::npos ? std::string_view() : trim_ascii(line.substr(0, colon));
    if (name.empty()) {
      continuing = false;
      continue;
    }
    raw.push_back({std::string(name), std::string(line.substr(colon + 1))});
    continuing = true;
  }
  for (auto& header : raw) {
    header.value = std::string(trim_ascii(decode_utf8_replace(header.value)));
  }
  return raw;
}

std::optional<std::string_view> find_header(const std::vector<PartHeader>& headers,
                                            std::string_view name) {
  for (const auto& header : headers) {
    if (equals_ignoring_ascii_case(header.name, name)) {
      return std::string_view(header.value);
    }
  }
  return std::nullopt;
}

std::optional<std::string_view> HeaderValue::parameter(std::string_view lower_case_name) const {
  for (const auto& p : parameters) {
    if (p.name == lower_case_name) {
      return std::string_view(p.value);
    }
  }
  return std::nullopt;
}

HeaderValue parse_header_value(std::string_view value) {
  HeaderValue out;
  const std::size_t semicolon = value.find(';');
  out.type = ascii_lower(trim(value.substr(0, semicolon)));
  if (semicolon == std::string_view::npos) {
    return out;
  }
  const std::vector<RawParameter> raw = scan_parameters(value.substr(semicolon + 1));

  // Group by base name in order of first appearance; the first form seen decides whether the
  // parameter is a single value or a set of continuation sections.
  std::vector<std::string> order;
  std::map<std::string, const RawParameter*> singles;
  std::map<std::string, std::map<unsigned, const RawParameter*>> sectioned;
  for (const auto& parameter : raw) {
    const ParameterName name = split_parameter_name(parameter.name);
    const bool seen = singles.count(name.base) != 0 || sectioned.count(name.base) != 0;
    if (!seen) {
      order.push_back(name.base);
      if (name.section) {
        sectioned[name.base].emplace(*name.section, &parameter);
      } else {
        singles[name.base] = &parameter;
      }
    } else if (name.section && sectioned.count(name.base) != 0) {
      sectioned[name.base].emplace(*name.section, &parameter);  // the first of a section counts
    }
  }
  for (const auto& base : order) {
    if (const auto single = singles.find(base); single != singles.end()) {
      const ParameterName name = split_parameter_name(single->second->name);
      out.parameters.push_back({base, decode_single(*single->second, name.extended)});
    } else {
      out.parameters.push_back({base, decode_sections(sectioned[base])});
    }
  }
  return out;
}

std::string decode_encoded_words(std::string_view text) {
  std::string out;
  std::string pending_charset;
  std::string pending_bytes;
  const auto flush = [&] {
    if (!pending_charset.empty()) {
      out += decode_charset(pending_bytes, pending_charset);
      pending_charset.clear();
      pending_bytes.clear();
    }
  };
  const std::size_t last_close = text.rfind("?=");
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (auto word = match_encoded_word(text, pos, last_close)) {
      // Adjacent words in one charset are joined first: encoders split characters across them.
      if (word->charset != pending_charset) {
        flush();
        pending_charset = word->charset;
      }
      pending_bytes += word->bytes;
      pos = word->end;
      std::size_t next = pos;
      while (next < text.size() && is_ascii_space(text[next])) {
        ++next;
      }
      if (next > pos && match_encoded_word(text, next, last_close)) {
        pos = next;  // blanks between two encoded words are not part of the text
      }
      continue;
    }
    flush();
    out.push_back(text[pos]);
    ++pos;
  }
  flush();
  return out;
}

}  // namespace norta
