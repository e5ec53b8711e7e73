/*
 * Turns bytes in legacy charsets, UTF-16 and UTF-32 into UTF-8 without calling a system converter.
 * decode_with_table chooses the route by the exact converter name: the UTF forms are computed,
 * other names walk a CharsetTable. At each position decode_table tries the longest sequence first
 * and falls back to one byte through the single-byte array. The searches inside a table are
 * binary, so they need its arrays in ascending order. The decoders keep no state between calls.
 */
#include "platform/charset_tables.h"

#include <algorithm>
#include <cstdint>

namespace norta::charset_detail {
namespace {

// The pairs of one lead byte: codes for trail bytes min_trail..max_trail from `offset` on.
struct PairLead {
  std::uint16_t lead;
  std::uint16_t min_trail;
  std::uint16_t max_trail;
  // Index in CharsetTable::pairs of the code for min_trail. With min_trail 0x40, trail byte 0x42
  // is read at offset + 2.
  std::uint32_t offset;
};
// A pair whose text is not one BMP character (a supplementary character or two characters).
struct PairExtra {
  std::uint16_t sequence;  // lead << 8 | trail
  // NUL-terminated, as append_pair_extra appends it as a C string.
  const char* utf8;
};
// GB18030 four-byte sequences: linear indices [first, end) map to code points from `code`.
struct QuadRange {
  std::uint32_t first;
  std::uint32_t end;
  std::uint32_t code;
};
// EUC-JP three-byte sequences 0x8F b1 b2.
struct Triple {
  std::uint16_t sequence;  // b1 << 8 | b2
  std::uint16_t code;
};

// A quad_count or triple_count of 0 switches that sequence length off for the charset. leads must
// be sorted by lead, extras and triples by sequence, and quads by first without overlaps, or the
// searches below miss entries.
struct CharsetTable {
  std::string_view name;
  const std::uint16_t* single;  // 256 code points; U+FFFD for a byte that is invalid alone
  const PairLead* leads;
  std::size_t lead_count;
  const std::uint16_t* pairs;  // 0: not a pair; 0xFFFE: see extras
  const PairExtra* extras;
  std::size_t extra_count;
  const QuadRange* quads;
  std::size_t quad_count;
  const Triple* triples;
  std::size_t triple_count;
  const std::uint16_t* incomplete_two;  // sorted: two bytes that wait for more at the end
  std::size_t incomplete_two_count;
  const std::uint64_t* incomplete_third;  // 256-bit mask: third bytes that keep waiting
};

#include "norta/charset_tables.inc"

constexpr std::uint16_t PAIR_NONE = 0;
constexpr std::uint16_t PAIR_EXTRA = 0xFFFE;
constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Appends cp as one to four UTF-8 bytes, e.g. U+20AC as E2 82 AC. It does not check for surrogates
// or values above 0x10FFFF; the UTF-16 and UTF-32 decoders filter those out before they call it.
void append_code_point(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The match is exact and case-sensitive, so callers pass the converter's own spelling, not an
// alias.
const CharsetTable* find_table(std::string_view converter) {
  for (const CharsetTable& table : CHARSET_TABLES) {
    if (table.name == converter) return &table;
  }
  return nullptr;
}

std::uint16_t pair_code(const CharsetTable& table, unsigned lead, unsigned trail) {
  const PairLead* end = table.leads + table.lead_count;
  const PairLead* found = std::lower_bound(
      table.leads, end, lead, [](const PairLead& entry, unsigned key) { return entry.lead < key; });
  // The range check must come before the subtraction below: a trail under min_trail would wrap
  // around and index far outside pairs.
  if (found == end || found->lead != lead || trail < found->min_trail || trail > found->max_trail) {
    return PAIR_NONE;
  }
  return table.pairs[found->offset + (trail - found->min_trail)];
}

// Called when pair_code gave PAIR_EXTRA. It appends only on a match, so after false the caller can
// still try other readings of the same bytes.
bool append_pair_extra(const CharsetTable& table, unsigned lead, unsigned trail, std::string& out) {
  const std::uint16_t key = static_cast<std::uint16_t>(lead << 8 | trail);
  const PairExtra* end = table.extras + table.extra_count;
  const PairExtra* found =
      std::lower_bound(table.extras, end, key,
                       [](const PairExtra& entry, std::uint16_t k) { return entry.sequence < k; });
  if (found == end || found->sequence != key) return false;
  out += found->utf8;
  return true;
}

// Needs four readable bytes at s; decode_table checks that first.
std::optional<std::uint32_t> quad_code(const CharsetTable& table, const unsigned char* s) {
  if (table.quad_count == 0) return std::nullopt;
  if (s[1] < 0x30 || s[1] > 0x39 || s[2] < 0x81 || s[2] > 0xFE || s[3] < 0x30 || s[3] > 0x39 ||
      s[0] < 0x81 || s[0] > 0xFE) {
    return std::nullopt;
  }
  // Numbers the sequences consecutively, the last byte fastest: 81 30 81 30 is 0, 81 30 81 31 is
  // 1, 81 30 82 30 is 10, 81 31 81 30 is 1260 and 82 30 81 30 is 12600.
  const std::uint32_t index =
      (((s[0] - 0x81u) * 10 + (s[1] - 0x30u)) * 126 + (s[2] - 0x81u)) * 10 + (s[3] - 0x30u);
  const QuadRange* end = table.quads + table.quad_count;
  // Finds the first range that starts after index, so the one before it is the only range that can
  // hold it. If there is none before, index lies below every range.
  const QuadRange* found = std::upper_bound(
      table.quads, end, index, [](std::uint32_t key, const QuadRange& r) { return key < r.first; });
  if (found == table.quads) return std::nullopt;
  --found;
  // Ranges may leave gaps: with [10, 20) and [30, 40), index 25 steps back to the first range and
  // is rejected here.
  if (index >= found->end) return std::nullopt;
  return found->code + (index - found->first);
}

std::optional<std::uint16_t> triple_code(const CharsetTable& table, const unsigned char* s) {
  if (table.triple_count == 0 || s[0] != 0x8F) {
    return std::nullopt;
  }
  // The lead 0x8F is not part of the key, since it was checked above.
  const std::uint16_t key = static_cast<std::uint16_t>(s[1] << 8 | s[2]);
  const Triple* end = table.triples + table.triple_count;
  const Triple* found = std::lower_bound(
      table.triples, end, key, [](const Triple& t, std::uint16_t k) { return t.sequence < k; });
  if (found == end || found->sequence != key) return std::nullopt;
  return found->code;
}

// Tells whether the last two or three bytes are the start of a longer sequence rather than plain
// invalid input. With four or more bytes left nothing is cut short, so the answer is false.
bool waits_for_more(const CharsetTable& table, const unsigned char* s, std::size_t left) {
  if (left != 2 && left != 3) return false;
  const std::uint16_t key = static_cast<std::uint16_t>(s[0] << 8 | s[1]);
  const std::uint16_t* end = table.incomplete_two + table.incomplete_two_count;
  if (!std::binary_search(table.incomplete_two, end, key)) return false;
  if (left == 2) return true;
  // Each mask word covers 64 byte values: third byte 0x81 (129) is bit 1 of word 2.
  return (table.incomplete_third[s[2] / 64] >> (s[2] % 64)) & 1u;
}

std::string decode_table(std::string_view bytes, const CharsetTable& table) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::string out;
  // Only a first guess at the size; the string grows when the text needs more.
  out.reserve(n * 2);
  std::size_t i = 0;
  while (i < n) {
    const std::size_t left = n - i;
    // Longest first: a shorter reading tried earlier could consume the start of a four-byte
    // sequence and leave its remaining bytes to be decoded as separate characters.
    if (left >= 4) {
      if (const auto code = quad_code(table, s + i)) {
        append_code_point(out, *code);
        i += 4;
        continue;
      }
    }
    if (left >= 3) {
      if (const auto code = triple_code(table, s + i)) {
        append_code_point(out, *code);
        i += 3;
        continue;
      }
    }
    if (left >= 2) {
      const std::uint16_t code = pair_code(table, s[i], s[i + 1]);
      if (code == PAIR_EXTRA && append_pair_extra(table, s[i], s[i + 1], out)) {
        i += 2;
        continue;
      }
      // PAIR_EXTRA is a marker, not a character. When its text was not found above, the bytes go
      // on to the checks below instead of being written as U+FFFE.
      if (code != PAIR_NONE && code != PAIR_EXTRA) {
        append_code_point(out, code);
        i += 2;
        continue;
      }
      // Asked only after the pair lookup, so a complete pair at the very end still decodes. The
      // whole unfinished tail becomes a single U+FFFD.
      if (waits_for_more(table, s + i, left)) {
        out += REPLACEMENT;  // cut short by the end of the input
        break;
      }
    }
    // Skips just one byte, so after an invalid lead the next byte gets its own chance to start a
    // sequence.
    append_code_point(out, table.single[s[i]]);
    ++i;
  }
  return out;
}

// UTF-16 and UTF-32 as glibc decodes them: "UTF-16"/"UTF-32" read a byte-order mark and default to
// little-endian; the LE/BE forms keep a U+FEFF as a character. An invalid unit is replaced and one
// byte skipped; a unit cut short by the end is replaced and ends the text.
std::string decode_utf16(std::string_view bytes, std::optional<bool> little_endian) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  // An absent little_endian means that a mark may decide; without one, little-endian stays.
  bool little = little_endian.value_or(true);
  const bool read_mark = !little_endian.has_value();
  if (read_mark && n >= 2) {
    if (s[0] == 0xFF && s[1] == 0xFE) {
      i = 2;
    } else if (s[0] == 0xFE && s[1] == 0xFF) {
      little = false;
      i = 2;
    }
  }
  const auto unit = [&](std::size_t at) -> unsigned {
    return little ? (s[at] | s[at + 1] << 8) : (s[at] << 8 | s[at + 1]);
  };
  std::string out;
  while (i < n) {
    if (n - i < 2) {
      out += REPLACEMENT;
      break;
    }
    const unsigned first = unit(i);
    // A low surrogate with no high one before it. Moving on by one byte shifts the pairing:
    // little-endian 00 DC 41 00 gives U+FFFD, then U+41DC from DC 41, then U+FFFD for the last
    // byte.
    if (first >= 0xDC00 && first <= 0xDFFF) {
      out += REPLACEMENT;
      ++i;
      continue;
    }
    if (first >= 0xD800 && first <= 0xDBFF) {
      // Two or three bytes remain, too few for the second half, so one U+FFFD stands for all of
      // them.
      if (n - i < 4) {
        out += REPLACEMENT;
        break;
      }
      const unsigned second = unit(i + 2);
      if (second < 0xDC00 || second > 0xDFFF) {
        out += REPLACEMENT;
        ++i;
        continue;
      }
      // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
      append_code_point(out, 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
      i += 4;
      continue;
    }
    append_code_point(out, first);
    i += 2;
  }
  return out;
}

std::string decode_utf32(std::string_view bytes, std::optional<bool> little_endian) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  bool little = little_endian.value_or(true);
  // The mark takes four bytes, so shorter input goes straight to the loop and ends as one U+FFFD,
  // or as empty text if there are no bytes.
  if (!little_endian && n >= 4) {
    if (s[0] == 0xFF && s[1] == 0xFE && s[2] == 0 && s[3] == 0) {
      i = 4;
    } else if (s[0] == 0 && s[1] == 0 && s[2] == 0xFE && s[3] == 0xFF) {
      little = false;
      i = 4;
    }
  }
  std::string out;
  while (i < n) {
    if (n - i < 4) {
      out += REPLACEMENT;
      break;
    }
    // The bytes are widened before shifting, because a top byte of 0x80 or more shifted by 24
    // would not fit a signed int.
    const std::uint32_t cp = little
                                 ? (std::uint32_t{s[i]} | std::uint32_t{s[i + 1]} << 8 |
                                    std::uint32_t{s[i + 2]} << 16 | std::uint32_t{s[i + 3]} << 24)
                                 : (std::uint32_t{s[i]} << 24 | std::uint32_t{s[i + 1]} << 16 |
                                    std::uint32_t{s[i + 2]} << 8 | std::uint32_t{s[i + 3]});
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out += REPLACEMENT;
      ++i;
      continue;
    }
    append_code_point(out, cp);
    i += 4;
  }
  return out;
}

}  // namespace

bool has_table(std::string_view converter) {
  return find_table(converter) != nullptr || converter.starts_with("UTF-16") ||
         converter.starts_with("UTF-32");
}

std::optional<std::string> decode_with_table(std::string_view bytes, std::string_view converter) {
  if (converter == "UTF-16") return decode_utf16(bytes, std::nullopt);
  if (converter == "UTF-16LE") return decode_utf16(bytes, true);
  if (converter == "UTF-16BE") return decode_utf16(bytes, false);
  if (converter == "UTF-32") return decode_utf32(bytes, std::nullopt);
  if (converter == "UTF-32LE") return decode_utf32(bytes, true);
  if (converter == "UTF-32BE") return decode_utf32(bytes, false);
  const CharsetTable* table = find_table(converter);
  // nullopt keeps a missing table distinct from input that decodes to empty text.
  if (table == nullptr) return std::nullopt;
  return decode_table(bytes, *table);
}

}  // namespace norta::charset_detail
