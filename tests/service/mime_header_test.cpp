/*
 * Checks how part headers are split, looked up and decoded, by feeding raw bytes in and comparing
 * the UTF-8 text that comes out. Blocks of header lines go through parse_part_headers and
 * find_header; single values go straight to parse_header_value, which yields a type and its
 * parameters.
 */
#include "service/mime_header.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norta {
namespace {

TEST(MimeHeader, FirstHeaderOfANameCountsWhateverItsCase) {
  // The lines end in \r\n, a bare \n and a bare \r. A continuation is joined with its tab kept,
  // while the line without a colon is dropped, and the continuation behind it is not added to
  // Content-Type.
  const auto headers = parse_part_headers(
      "content-disposition: form-data; name=\"first\"\r\n"
      "Content-Type: text/plain;\r\n"
      "\tcharset=gbk\r\n"
      "not a header line\r\n"
      " stray continuation\r\n"
      "CONTENT-DISPOSITION: form-data; name=\"second\"\n"
      "X-Raw: caf\xC3\xA9 \xFF!  \r");
  EXPECT_EQ(find_header(headers, "Content-Disposition"), "form-data; name=\"first\"");
  EXPECT_EQ(find_header(headers, "content-type"), "text/plain;\tcharset=gbk");
  // Valid UTF-8 stays, the lone byte FF becomes U+FFFD (EF BF BD), and the blanks at the end are
  // cut.
  EXPECT_EQ(find_header(headers, "x-raw"), "caf\xC3\xA9 \xEF\xBF\xBD!");
  EXPECT_EQ(find_header(headers, "missing"), std::nullopt);
}

TEST(MimeHeader, ReadsTypeAndParametersByTheHeaderRules) {
  struct Case {
    std::string_view name;
    std::string_view value;
    std::string_view parameter;
    std::optional<std::string_view> expected;
  };
  // The form that comes first in the text wins, be it plain, extended or in sections. Sections are
  // ordered by their number, so *1* ahead of *0* still gives 中文.wav!, decoded in the charset that
  // section 0 names. In quotes a backslash goes and the character after it stays. The bytes of
  // adjacent encoded words are joined before decoding: E4 B8 and AD together give 中. Of
  // 100%25%zz%4 just %25 is decoded.
  const std::vector<Case> cases = {
      {"quoted", "form-data; name=\"a b;c\"", "name", "a b;c"},
      {"bare ends at blank", "form-data; name=ab cd; x=1", "name", "ab"},
      {"bare ends at semicolon", "form-data;name=ab;x=1", "x", "1"},
      {"backslashes dropped", "form-data; filename=\"C:\\\\a\\\"b\\c\"", "filename", "C:\\a\"bc"},
      {"names ignore case", "form-data; FileName=\"a.wav\"", "filename", "a.wav"},
      {"first of repeated", "form-data; name=one; NAME=two", "name", "one"},
      {"plain before extended", "form-data; filename=\"a.wav\"; filename*=UTF-8''b.wav", "filename",
       "a.wav"},
      {"extended before plain", "form-data; filename*=UTF-8''%E4%B8%AD.wav; filename=\"b.wav\"",
       "filename", "中.wav"},
      {"extended in another charset", "form-data; filename*=gb18030'zh'%C4%E3%BA%C3.txt",
       "filename", "你好.txt"},
      {"extended unknown charset read as UTF-8", "form-data; filename*=x-foo''%E4%B8%AD",
       "filename", "中"},
      {"extended without charset", "form-data; filename*=a%20b", "filename", "a b"},
      {"bad percent kept", "form-data; filename*=utf-8''100%25%zz%4", "filename", "100%%zz%4"},
      {"continuations in order",
       "form-data; filename*1*=%E6%96%87.wav; filename*0*=utf-8''%E4%B8%AD; filename*2=\"!\"",
       "filename", "中文.wav!"},
      {"first section counts", "form-data; f*0=a; f*1=b; f*1=c", "f", "ab"},
      {"plain sections quoted", "form-data; f*0=\"a \"; f*1=\"b\"", "f", "a b"},
      {"sections after plain ignored", "form-data; f=plain; f*0=a; f*1=b", "f", "plain"},
      {"encoded word B", "form-data; filename=\"=?UTF-8?B?5Lit5paHLndhdg==?=\"", "filename",
       "中文.wav"},
      {"encoded word Q", "form-data; filename=\"=?gb18030?Q?=C4=E3=BA=C3_x?=.wav\"", "filename",
       "你好 x.wav"},
      {"adjacent words joined", "form-data; f=\"=?utf-8?b?5Lit?= =?utf-8?b?5paH?=\"", "f", "中文"},
      {"character split across words", "form-data; f=\"=?utf-8?q?=E4=B8?= =?utf-8?q?=AD?=\"", "f",
       "中"},
      {"text around words kept", "form-data; f=\"a =?utf-8?q?b?= c\"", "f", "a b c"},
      {"unknown word charset kept", "form-data; f=\"=?x-foo?q?a?=\"", "f", "=?x-foo?q?a?="},
      {"unterminated word kept", "form-data; f=\"=?utf-8?q?abc\"", "f", "=?utf-8?q?abc"},
      {"no words in bare tokens", "form-data; f==?utf-8?q?a?=", "f", "=?utf-8?q?a?="},
      {"name without value ignored", "form-data; lonely; name=x", "lonely", std::nullopt},
      {"unterminated quote runs to end", "form-data; name=\"abc; x=1", "name", "abc; x=1"},
      {"text after quote ignored", "form-data; name=\"a\"junk; x=1", "x", "1"},
  };
  for (const auto& c : cases) {
    const HeaderValue value = parse_header_value(c.value);
    EXPECT_EQ(value.type, "form-data") << c.name;
    // A parameter that has no value reads as absent, not as empty.
    EXPECT_EQ(value.parameter(c.parameter), c.expected) << c.name;
  }
}

TEST(MimeHeader, TypeIsTrimmedAndLowerCased) {
  // E3 80 80 is the ideographic space, so trimming goes beyond the ASCII blanks.
  EXPECT_EQ(parse_header_value("\xE3\x80\x80 Form-Data \t; name=a").type, "form-data");
  EXPECT_EQ(parse_header_value("attachment").type, "attachment");
  EXPECT_TRUE(parse_header_value("attachment").parameters.empty());
}

}  // namespace
}  // namespace norta
