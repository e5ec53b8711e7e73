/*
 * Decodes the same bytes through decode_with_table and decode_with_converter and demands identical
 * text. One test feeds short random strings to every charset in the list, the other walks lead and
 * trail byte pairs for six multi-byte charsets. The converter's answer serves as the reference, so
 * no expected text is stored here.
 */
#include "platform/charset_tables.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace norta {
namespace {

using charset_detail::decode_with_converter;
using charset_detail::decode_with_table;

const std::vector<std::string> TABLE_CONVERTERS = {
    "ASCII",       "ISO-8859-1", "ISO-8859-2", "ISO-8859-5", "ISO-8859-7", "ISO-8859-9",
    "ISO-8859-15", "CP1250",     "CP1251",     "CP1252",     "CP1253",     "CP1254",
    "CP1255",      "CP1256",     "CP1257",     "CP437",      "CP850",      "CP866",
    "KOI8-R",      "KOI8-U",     "TIS-620",    "MACINTOSH",  "GB2312",     "GBK",
    "GB18030",     "BIG5",       "CP950",      "BIG5-HKSCS", "SHIFT_JIS",  "CP932",
    "EUC-JP",      "EUC-KR",     "CP949",      "UTF-16",     "UTF-16LE",   "UTF-16BE",
    "UTF-32",      "UTF-32LE",   "UTF-32BE",
};

// Bytes that meet the decoders' edges more often than uniform bytes would: lead bytes, GB18030's
// digit bytes, EUC-JP's three-byte lead, byte-order marks, line feeds.
std::string random_bytes(std::mt19937& random, std::size_t size) {
  static constexpr unsigned char SPECIAL[] = {0x00, 0x0A, 0x30, 0x39, 0x5C, 0x7E, 0x7F, 0x80,
                                              0x81, 0x8E, 0x8F, 0xA1, 0xD8, 0xDC, 0xFE, 0xFF};
  std::string bytes;
  for (std::size_t i = 0; i < size; ++i) {
    // Half of the draws (2 and 3) are uniform, a quarter come from SPECIAL and a quarter are ASCII
    // digits. Shapes such as 81 30 81 30, GB18030's four bytes, therefore turn up far more often
    // than in uniform noise.
    const unsigned pick = random() % 4;
    unsigned char byte = 0;
    if (pick == 0) {
      byte = SPECIAL[random() % sizeof SPECIAL];
    } else if (pick == 1) {
      byte = static_cast<unsigned char>(0x30 + random() % 10);
    } else {
      byte = static_cast<unsigned char>(random() % 256);
    }
    bytes += static_cast<char>(byte);
  }
  return bytes;
}

// The tables stand in for iconv on Windows: on Linux, where decode_with_converter is iconv, they
// must give the same text for any input.
TEST(CharsetTables, DecodeAsTheSystemConverterOnRandomInput) {
  // The standard fixes this generator's output for a given seed, so a failing input comes back on
  // the next run. All charsets draw from the one generator: adding or moving a name changes the
  // inputs of those after it.
  std::mt19937 random(20260315);
  for (const std::string& converter : TABLE_CONVERTERS) {
    SCOPED_TRACE(converter);
    int mismatches = 0;
    // Sizes run from 0 to 11 bytes, so empty input is tried too. Three mismatches end a charset's
    // rounds, which keeps a wrong table from flooding the log.
    for (int round = 0; round < 2500 && mismatches < 3; ++round) {
      const std::string bytes = random_bytes(random, random() % 12);
      const auto table = decode_with_table(bytes, converter);
      ASSERT_TRUE(table.has_value());
      const std::string system = decode_with_converter(bytes, converter);
      if (*table != system) {
        ++mismatches;
        std::string hex;
        // The unsigned type keeps c >> 4 within 0 to 15; a signed char such as 0xE9 would give a
        // negative index.
        for (unsigned char c : bytes)
          hex += "0123456789ABCDEF"[c >> 4], hex += "0123456789ABCDEF"[c & 15], hex += ' ';
        ADD_FAILURE() << "input " << hex;
      }
    }
  }
}

TEST(CharsetTables, DecodeEveryPairAsTheSystemConverter) {
  for (const std::string converter : {"GBK", "GB18030", "BIG5-HKSCS", "CP932", "EUC-JP", "CP949"}) {
    SCOPED_TRACE(converter);
    std::string bytes;
    for (unsigned lead = 0x80; lead < 0x100; ++lead) {
      for (unsigned trail = 0x20; trail < 0x100; ++trail) {
        bytes += static_cast<char>(lead);
        bytes += static_cast<char>(trail);
        // A sequence here has at most four bytes, so one that a pair leaves unfinished ends within
        // these line feeds and the next pair starts afresh.
        bytes += "\n\n\n\n";
      }
    }
    EXPECT_EQ(*decode_with_table(bytes, converter), decode_with_converter(bytes, converter));
  }
}

}  // namespace
}  // namespace norta
