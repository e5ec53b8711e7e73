/*
 * Pins down is_known_charset and decode_charset: which names are accepted, which text given bytes
 * turn into, and how many input bytes one replacement character stands for. One table of cases
 * carries most of it; ISO-2022-JP, refused names and long input have tests of their own. Expected
 * strings are UTF-8, where EF BF BD is the replacement character U+FFFD.
 */
#include "platform/charsets.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/user_paths.h"

namespace norta {
namespace {

// The views point at string literals, which live as long as the program; a case built from a
// temporary std::string would dangle. Bytes with a NUL inside need the sv suffix, because the
// conversion from a plain literal stops at the first NUL.
struct DecodeCase {
  std::string_view name;
  std::string_view charset;
  std::string_view bytes;
  std::string_view expected;
};

TEST(Charsets, DecodesWithReplacementLikeTheReferenceCodecs) {
  using namespace std::string_view_literals;
  // A literal is split where a hex digit follows an escape, since \xBD and A would otherwise be
  // read as one escape. The rows also fix how much a failure consumes: E4 B8 begins a character
  // that 41 cannot continue, so the two bytes give one U+FFFD and the A stays, while F4 90 80 80
  // gives four. For gbk, 81 20 gives U+FFFD and keeps the space; for cp949, A2 E8 goes as a pair.
  const std::vector<DecodeCase> cases = {
      {"utf-8 valid", "utf-8", "中文 ok", "中文 ok"},
      {"utf-8 maximal subpart", "UTF8", "\xE4\xB8\x41",
       "\xEF\xBF\xBD"
       "A"},
      {"utf-8 above U+10FFFF", "utf_8", "\xF4\x90\x80\x80",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"utf-8 surrogate", "utf-8", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"gb18030 two and four bytes", "gb18030", "\xC4\xE3\xBA\xC3\x81\x30\x81\x30", "你好\xC2\x80"},
      {"gb18030 cut short", "GB18030", "a\xC4", "a\xEF\xBF\xBD"},
      {"gbk invalid trail", "gbk", "\x81\x20z", "\xEF\xBF\xBD z"},
      {"latin-1 alias", "latin-1", "caf\xE9", "caf\xC3\xA9"},
      {"latin_1 alias", "Latin_1", "\xFF", "\xC3\xBF"},
      {"iso 8859-1 with space", "ISO 8859-1", "\xE9", "\xC3\xA9"},
      {"ascii replaces high bytes", "us-ascii", "a\x80z", "a\xEF\xBF\xBDz"},
      {"cp1252 euro", "windows-1252", "\x80", "\xE2\x82\xAC"},
      {"euc_kr alias", "euc_kr", "\xC7\xD1", "한"},
      {"ks_c_5601-1987 is cp949", "ks_c_5601-1987", "\x81\x41", "갂"},
      {"cp949 pair consumed on failure", "cp949",
       "AB\xA2\xE8"
       "CD",
       "AB\xEF\xBF\xBD"
       "CD"},
      {"big5", "big5", "\xA4\xA4\xA4\xE5", "中文"},
      {"shift_jis", "shift_jis", "\x82\xA0", "あ"},
      {"utf-16 with byte order mark", "utf-16", "\xFF\xFE\x2D\x4E"sv, "中"},
      {"utf-16le odd length", "UTF-16LE", "\x2D\x4E\x41"sv, "中\xEF\xBF\xBD"},
      {"empty input", "gb18030", "", ""},
      // Charsets that Windows decodes with MultiByteToWideChar (RFC 2152's examples, and
      // CP1258's letters of its own).
      {"utf-7 shifted", "utf-7", "Hi Mom -+Jjo--!", "Hi Mom -\u263A-!"},
      {"utf-7 cjk", "UTF-7", "+ZeVnLIqe-", "日本語"},
      {"utf-7 plus sign", "utf-7", "1 +- 1", "1 + 1"},
      {"cp1258 vietnamese letters", "windows-1258", "\x80\xC3\xD0\xF5\xFD\xFE", "€ĂĐơư₫"},
  };
  for (const auto& c : cases) {
    // Both calls get the same spelling, so an alias has to work for the whitelist and for the
    // decoder alike.
    EXPECT_TRUE(is_known_charset(c.charset)) << c.name;
    EXPECT_EQ(decode_charset(c.bytes, c.charset), c.expected) << c.name;
  }
}

// RFC 1468's examples. Windows decodes ISO-2022-JP with code page 50220, which Windows itself has
// and wine 8 lacks.
TEST(Charsets, DecodesIso2022Jp) {
  // ESC $ B switches to two-byte characters and ESC ( B back to ASCII, so in the second case the
  // four bytes between them are two pairs, one for each kana.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"\x1B$BF|K\\8l\x1B(B!", "日本語!"},
      {"\x1B$B$\"$$\x1B(B", "あい"},
  };
  for (const auto& [bytes, expected] : cases) {
    try {
      EXPECT_EQ(decode_charset(bytes, "iso-2022-jp"), expected);
    } catch (const std::runtime_error& error) {
      // The skip applies only where the home variable is USERPROFILE; anywhere else the exception
      // goes on and fails the test. GTEST_SKIP also leaves the test, so later cases are not tried.
      if (std::string_view(HOME_VARIABLE) != "USERPROFILE") throw;
      GTEST_SKIP() << "this Windows has no ISO-2022-JP converter (wine): " << error.what();
    }
  }
}

TEST(Charsets, RefusesNamesOutsideTheWhitelist) {
  // iconv itself would take "" (the locale's charset) and "//IGNORE" suffixes.
  for (std::string_view name : {"", "x-foo", "utf-8//IGNORE", "latin1//TRANSLIT", "utf-8 ",
                                "UTF-8\n", "x-sjis", "utf8mb4", "中文"}) {
    // The whole name has to match: the table above accepts the space inside "ISO 8859-1", but a
    // trailing space or line feed makes a known name unknown.
    EXPECT_FALSE(is_known_charset(name)) << name;
  }
  try {
    decode_charset("x", "x-foo");
    FAIL() << "decoded with an unknown charset";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "unknown encoding: x-foo");
  }
  // decode_charset refuses the name by itself; it does not count on the caller having asked
  // is_known_charset first.
  EXPECT_THROW(decode_charset("x", "utf-8//IGNORE"), std::runtime_error);
}

TEST(Charsets, DecodesLongInputAcrossConverterBlocks) {
  std::string bytes;
  std::string expected;
  // 15000 bytes go in and 30000 come out. The pattern is three bytes long, so a block of, say,
  // 4096 bytes (3 * 1365 + 1) would end between the two bytes of a character, which must still
  // decode as one.
  for (int i = 0; i < 5000; ++i) {
    bytes += "\xC4\xE3\xFF";  // 你 then an invalid byte
    expected += "你\xEF\xBF\xBD";
  }
  EXPECT_EQ(decode_charset(bytes, "gb18030"), expected);
}

}  // namespace
}  // namespace norta
