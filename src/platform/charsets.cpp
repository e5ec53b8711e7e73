/*
 * Maps a charset name from outside to a converter name from a fixed list and decodes with it. Both
 * public functions go through find_charset, which normalises the name and then looks for an exact
 * match, so they agree on what is known. decode_charset then sends UTF-8 to decode_utf8_replace
 * and other charsets to decode_with_converter. The list is constant, and no state is kept between
 * calls.
 */
#include "platform/charsets.h"

#include <algorithm>
#include <array>
#include <optional>
#include <stdexcept>

#include "common/ascii.h"
#include "common/text.h"
#include "platform/charset_tables.h"

namespace norta {
namespace {

// The converter's own name for each charset name we accept, after normalising. Only these names
// ever reach iconv: it also accepts "" (the locale's charset) and "//IGNORE"-style suffixes, so a
// name from the network must never pass through unchecked.
struct CharsetAlias {
  // Must be written in normalised form, lower case with "-" for "_" and space; any other spelling
  // could never match.
  std::string_view name;
  std::string_view converter_name;  // empty for UTF-8, which our own decoder handles
};

// The size must equal the number of rows. A larger one would add rows with empty names, and an
// empty charset name would then match one and count as UTF-8. Several names may share a converter,
// but a repeated name would only ever use its first row.
constexpr std::array<CharsetAlias, 96> CHARSET_ALIASES = {{
    {"utf-8", ""},
    {"utf8", ""},
    {"u8", ""},
    {"utf", ""},
    {"cp65001", ""},
    {"ascii", "ASCII"},
    {"us-ascii", "ASCII"},
    {"646", "ASCII"},
    {"latin-1", "ISO-8859-1"},
    {"latin1", "ISO-8859-1"},
    {"l1", "ISO-8859-1"},
    {"iso-8859-1", "ISO-8859-1"},
    {"iso8859-1", "ISO-8859-1"},
    {"8859", "ISO-8859-1"},
    {"cp819", "ISO-8859-1"},
    {"iso-8859-2", "ISO-8859-2"},
    {"iso8859-2", "ISO-8859-2"},
    {"latin2", "ISO-8859-2"},
    {"iso-8859-5", "ISO-8859-5"},
    {"iso8859-5", "ISO-8859-5"},
    {"iso-8859-7", "ISO-8859-7"},
    {"iso8859-7", "ISO-8859-7"},
    {"iso-8859-9", "ISO-8859-9"},
    {"iso8859-9", "ISO-8859-9"},
    {"iso-8859-15", "ISO-8859-15"},
    {"iso8859-15", "ISO-8859-15"},
    {"latin-9", "ISO-8859-15"},
    {"latin9", "ISO-8859-15"},
    {"windows-1250", "CP1250"},
    {"cp1250", "CP1250"},
    {"windows-1251", "CP1251"},
    {"cp1251", "CP1251"},
    {"windows-1252", "CP1252"},
    {"cp1252", "CP1252"},
    {"windows-1253", "CP1253"},
    {"cp1253", "CP1253"},
    {"windows-1254", "CP1254"},
    {"cp1254", "CP1254"},
    {"windows-1255", "CP1255"},
    {"cp1255", "CP1255"},
    {"windows-1256", "CP1256"},
    {"cp1256", "CP1256"},
    {"windows-1257", "CP1257"},
    {"cp1257", "CP1257"},
    {"windows-1258", "CP1258"},
    {"cp1258", "CP1258"},
    {"cp437", "CP437"},
    {"cp850", "CP850"},
    {"cp866", "CP866"},
    {"koi8-r", "KOI8-R"},
    {"koi8-u", "KOI8-U"},
    {"tis-620", "TIS-620"},
    {"tis620", "TIS-620"},
    {"mac-roman", "MACINTOSH"},
    {"macroman", "MACINTOSH"},
    {"gb2312", "GB2312"},
    {"euc-cn", "GB2312"},
    {"euccn", "GB2312"},
    {"gbk", "GBK"},
    {"cp936", "GBK"},
    {"ms936", "GBK"},
    {"936", "GBK"},
    {"gb18030", "GB18030"},
    {"gb18030-2000", "GB18030"},
    {"big5", "BIG5"},
    {"big5-tw", "BIG5"},
    {"csbig5", "BIG5"},
    {"cp950", "CP950"},
    {"big5hkscs", "BIG5-HKSCS"},
    {"big5-hkscs", "BIG5-HKSCS"},
    {"hkscs", "BIG5-HKSCS"},
    {"shift-jis", "SHIFT_JIS"},
    {"shiftjis", "SHIFT_JIS"},
    {"sjis", "SHIFT_JIS"},
    {"s-jis", "SHIFT_JIS"},
    {"cp932", "CP932"},
    {"ms932", "CP932"},
    {"mskanji", "CP932"},
    {"euc-jp", "EUC-JP"},
    {"eucjp", "EUC-JP"},
    {"ujis", "EUC-JP"},
    {"iso-2022-jp", "ISO-2022-JP"},
    {"euc-kr", "EUC-KR"},
    {"euckr", "EUC-KR"},
    {"cp949", "CP949"},
    {"uhc", "CP949"},
    {"ks-c-5601-1987", "CP949"},
    {"utf-16", "UTF-16"},
    {"utf-16le", "UTF-16LE"},
    {"utf-16-le", "UTF-16LE"},
    {"utf-16be", "UTF-16BE"},
    {"utf-16-be", "UTF-16BE"},
    {"utf-32", "UTF-32"},
    {"utf-32le", "UTF-32LE"},
    {"utf-32be", "UTF-32BE"},
    {"utf-7", "UTF-7"},
}};

// Lower case, "_" and space as "-"; nullopt when anything outside [a-z0-9.:-] remains.
std::optional<std::string> normalise_charset_name(std::string_view name) {
  // "Shift_JIS" becomes "shift-jis" and "KS_C_5601-1987" becomes "ks-c-5601-1987". Nothing is
  // trimmed, so " utf-8" becomes "-utf-8", which is not in the list.
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    c = ascii_lower(c);
    if (c == '_' || c == ' ') {
      c = '-';
    }
    const bool allowed = is_ascii_lower(c) || is_ascii_digit(c) || c == '.' || c == ':' || c == '-';
    // One bad character rejects the whole name instead of being dropped: "gbk//IGNORE" fails at
    // the first slash and does not turn into "gbkignore".
    if (!allowed) {
      return std::nullopt;
    }
    out.push_back(c);
  }
  return out;
}

// Returns a pointer into the constant list, valid for the whole run, or nullptr both for a name
// with forbidden characters and for one that is not listed. An empty name passes normalising but
// matches no row.
const CharsetAlias* find_charset(std::string_view name) {
  const auto normalised = normalise_charset_name(name);
  if (!normalised) {
    return nullptr;
  }
  const auto* found = std::find_if(CHARSET_ALIASES.begin(), CHARSET_ALIASES.end(),
                                   [&](const CharsetAlias& a) { return a.name == *normalised; });
  return found == CHARSET_ALIASES.end() ? nullptr : found;
}

}  // namespace

bool is_known_charset(std::string_view name) { return find_charset(name) != nullptr; }

std::string decode_charset(std::string_view bytes, std::string_view name) {
  const CharsetAlias* charset = find_charset(name);
  if (charset == nullptr) {
    // The text carries the name as the caller gave it, not its normalised form.
    throw std::runtime_error("unknown encoding: " + std::string(name));
  }
  // This branch must come before the converter call, since an empty name would mean the locale's
  // charset to iconv.
  if (charset->converter_name.empty()) {
    return decode_utf8_replace(bytes);
  }
  // Passes on the list's own spelling, never the caller's text.
  return charset_detail::decode_with_converter(bytes, charset->converter_name);
}

}  // namespace norta
