#include "drafts/field_rules.h"

#include <algorithm>
#include <array>

#include "common/text.h"
#include "platform/charsets.h"

namespace norta {
namespace {

constexpr std::string_view kFullWidthComma = "\xef\xbc\x8c";  // ，
constexpr std::string_view kFullWidthOpen = "\xef\xbc\x88";   // （
constexpr std::string_view kFullWidthClose = "\xef\xbc\x89";  // ）
constexpr std::string_view kByteOrderMark = "\xef\xbb\xbf";

constexpr std::array<std::string_view, 3> kNoticeLines = {
    "【曲库专用】",
    "【本音乐作品已获得正版授权】",
    "【未经著作权人许可 不得翻唱 翻录或使用】",
};

// Start of the code point that ends just before `end` (continuation bytes are skipped back).
std::size_t previous_code_point(std::string_view text, std::size_t end) {
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    --start;
  }
  return start;
}

bool is_blank(std::string_view text) { return trim(text).empty(); }

// The stem with a trailing "-" and one to three decimal digits (of any script) removed, or
// nullopt when it has no such ending.
std::optional<std::string_view> without_track_number(std::string_view stem) {
  std::size_t end = stem.size();
  int digits = 0;
  while (end > 0 && digits < 4) {
    const std::size_t start = previous_code_point(stem, end);
    std::size_t pos = start;
    if (decimal_digit_value(next_code_point(stem, pos)) < 0 || pos != end) break;
    end = start;
    ++digits;
  }
  if (digits == 0 || digits > 3 || end == 0 || stem[end - 1] != '-') return std::nullopt;
  return stem.substr(0, end - 1);
}

// The bracket character ending at `end`, as one of "(", ")", "（", "）", or "" when none.
std::string_view bracket_before(std::string_view text, std::size_t end) {
  if (end >= 1 && (text[end - 1] == '(' || text[end - 1] == ')')) return text.substr(end - 1, 1);
  if (end >= 3) {
    const std::string_view last = text.substr(end - 3, 3);
    if (last == kFullWidthOpen || last == kFullWidthClose) return last;
  }
  return {};
}

std::string join_lines(const std::vector<std::string_view>& lines, std::size_t begin,
                       std::size_t end) {
  std::string joined;
  for (std::size_t i = begin; i < end; ++i) {
    if (i > begin) joined += '\n';
    joined += lines[i];
  }
  return std::string(trim(joined));
}

}  // namespace

std::vector<std::string> split_release_artists(std::optional<std::string_view> value) {
  const std::string_view text = value.value_or(std::string_view{});
  std::vector<std::string> names;
  std::size_t begin = 0;
  while (begin <= text.size()) {
    std::size_t end = begin;
    std::size_t separator_length = 0;
    while (end < text.size()) {
      if (text[end] == ',') {
        separator_length = 1;
        break;
      }
      if (text.substr(end, kFullWidthComma.size()) == kFullWidthComma) {
        separator_length = kFullWidthComma.size();
        break;
      }
      ++end;
    }
    const std::string_view piece = trim(text.substr(begin, end - begin));
    if (!piece.empty() && std::find(names.begin(), names.end(), piece) == names.end()) {
      names.emplace_back(piece);
    }
    if (separator_length == 0) break;
    begin = end + separator_length;
  }
  return names;
}

std::vector<std::string> split_credit_people(std::string_view value, std::string_view fallback) {
  return split_release_artists(value.empty() ? fallback : value);
}

std::string album_type_for_audio_count(std::string_view value) {
  const auto count = parse_integer_text(value);
  if (!count || count->sign() <= 0) return "single";
  if (count->greater_than(5)) return "album";
  if (count->greater_than(1)) return "ep";
  return "single";
}

std::string release_brand(std::string_view brand_field) {
  const std::string_view brand = trim(brand_field);
  return std::string(brand.empty() ? DEFAULT_BRAND : brand);
}

std::int64_t primary_language(std::optional<std::string_view> values) {
  if (!values) return DEFAULT_LANGUAGE;
  std::optional<std::int64_t> first_spoken;
  std::size_t begin = 0;
  while (begin <= values->size()) {
    std::size_t end = values->find(',', begin);
    if (end == std::string_view::npos) end = values->size();
    const std::string_view piece = values->substr(begin, end - begin);
    if (!is_blank(piece)) {
      const auto parsed = parse_integer_text(piece);
      const auto code = parsed ? parsed->to_int64() : std::nullopt;
      if (!code) return DEFAULT_LANGUAGE;
      if (*code != DEFAULT_LANGUAGE && !first_spoken) first_spoken = code;
    }
    begin = end + 1;
  }
  return first_spoken.value_or(DEFAULT_LANGUAGE);
}

SongTitle song_name_and_version(std::string_view filename, std::string_view artist) {
  // Stem: up to the last dot, when something other than dots comes before it.
  std::string_view stem = filename;
  const std::size_t dot = filename.rfind('.');
  if (dot != std::string_view::npos &&
      filename.substr(0, dot).find_first_not_of('.') != std::string_view::npos) {
    stem = filename.substr(0, dot);
  }
  stem = trim(stem);

  if (!artist.empty()) {
    std::string marker = "-";
    marker += artist;
    const std::size_t cut = stem.find(marker);
    if (cut != std::string_view::npos) stem = trim(stem.substr(0, cut));
  }

  if (const auto shorter = without_track_number(stem)) stem = trim(*shorter);

  const std::string_view closing = bracket_before(stem, stem.size());
  if (closing == ")" || closing == kFullWidthClose) {
    const std::size_t close_pos = stem.size() - closing.size();
    std::size_t pos = close_pos;
    while (pos > 0) {
      const std::string_view bracket = bracket_before(stem, pos);
      if (!bracket.empty()) {
        const std::size_t open_pos = pos - bracket.size();
        if ((bracket == "(" || bracket == kFullWidthOpen) && open_pos > 0 && pos < close_pos) {
          return {std::string(trim(stem.substr(0, open_pos))),
                  std::string(trim(stem.substr(pos, close_pos - pos)))};
        }
        break;
      }
      pos = previous_code_point(stem, pos);
    }
  }
  return {std::string(stem), ""};
}

LyricFields lyric_fields_from_txt(std::string_view content) {
  std::string decoded;
  if (is_valid_utf8(content)) {
    if (content.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
      content.remove_prefix(kByteOrderMark.size());
    }
    decoded = std::string(content);
  } else {
    decoded = decode_charset(content, "gb18030");
  }

  std::string text;
  text.reserve(decoded.size());
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    if (decoded[i] == '\r') {
      text += '\n';
      if (i + 1 < decoded.size() && decoded[i + 1] == '\n') ++i;
    } else {
      text += decoded[i];
    }
  }

  const std::string_view whole = trim(text);
  if (whole.empty()) return {};

  std::vector<std::string_view> lines;
  std::size_t begin = 0;
  while (true) {
    const std::size_t end = whole.find('\n', begin);
    if (end == std::string_view::npos) {
      lines.push_back(whole.substr(begin));
      break;
    }
    lines.push_back(whole.substr(begin, end - begin));
    begin = end + 1;
  }

  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = trim(lines[i]);
    if (std::find(kNoticeLines.begin(), kNoticeLines.end(), line) != kNoticeLines.end()) {
      return {join_lines(lines, 0, i + 1), join_lines(lines, i + 1, lines.size())};
    }
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (is_blank(lines[i])) {
      return {join_lines(lines, 0, i), join_lines(lines, i + 1, lines.size())};
    }
  }
  return {"", std::string(whole)};
}

}  // namespace norta
