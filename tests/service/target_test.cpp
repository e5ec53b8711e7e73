/*
 * Pins how a raw HTTP request target is taken apart into a routed path, a raw query string and
 * decoded name/value pairs. Each helper is checked on its own, and query_parameter is then run
 * from a whole target to a decoded value, which covers splitting, decoding and lookup together.
 * Path results keep their percent escapes, while query names and values come back decoded.
 */
#include "service/target.h"

#include <gtest/gtest.h>

namespace norta {
namespace {

TEST(RoutePath, ReducesTargetsToTheRoutedPath) {
  struct Case {
    std::string_view target;
    std::string_view path;
  };
  // A ';' cuts the last segment alone, so "/a;b/c;d" becomes "/a;b/c", and an escaped "%3B" does
  // not cut. An absolute URL with nothing after its port gives an empty path, not "/".
  const Case cases[] = {
      {"/", "/"},
      {"/health", "/health"},
      {"/Health", "/Health"},
      {"/anything?x=1", "/anything"},
      {"/health?x=1#frag", "/health"},
      {"/health#frag?x", "/health"},
      {"/health;x", "/health"},
      {"/health;x?y=1", "/health"},
      {"/a;b/health", "/a;b/health"},
      {"/a;b/c;d", "/a;b/c"},
      {"//health", "/health"},
      {"///health", "/health"},
      {"http://127.0.0.1:8765/health?x=1", "/health"},
      {"HTTP://localhost/auth/cookie", "/auth/cookie"},
      {"http://127.0.0.1:8765", ""},
      {"/health%3Bx", "/health%3Bx"},
      {"/drafts/", "/drafts/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(route_path(c.target), c.path) << c.target;
  }
}

TEST(QueryString, IsTheTextBetweenQuestionMarkAndFragment) {
  // A '?' behind the '#' is fragment text, so "/x#f?a=1" has no query.
  EXPECT_EQ(query_string("/x?a=1&b=2#f"), "a=1&b=2");
  EXPECT_EQ(query_string("/x#f?a=1"), "");
  EXPECT_EQ(query_string("/x"), "");
  EXPECT_EQ(query_string("/x?a=1?b=2"), "a=1?b=2");
}

TEST(FormDecode, DecodesPlusPercentAndReplacesInvalidUtf8) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Malformed escapes stay as typed. The cut-off sequence E5 91 yields one U+FFFD, not one per
  // byte.
  const Case cases[] = {
      {"a+b", "a b"},          {"%E5%91%A8%E6%9D%B0%E4%BC%A6", "周杰伦"},
      {"%e5%91%a8", "周"},     {"100%", "100%"},
      {"%zz%4", "%zz%4"},      {"%2B", "+"},
      {"%FF", "\xEF\xBF\xBD"}, {"%E5%91", "\xEF\xBF\xBD"},
      {"caf%C3%A9", "café"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(form_decode(c.in), c.out) << c.in;
  }
}

TEST(ParseQuery, SplitsOnAmpersandOnlyAndDropsEmptyValues) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(parse_query("a=1&b=2"), (Pairs{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(parse_query("a=1;b=2"), (Pairs{{"a", "1;b=2"}}));
  EXPECT_EQ(parse_query("flag&empty=&x=a=b"), (Pairs{{"x", "a=b"}}));
  EXPECT_EQ(parse_query("=v&&n+1=%20"), (Pairs{{"", "v"}, {"n 1", " "}}));
  EXPECT_EQ(parse_query(""), Pairs{});
}

TEST(QueryParameter, TakesTheFirstNonEmptyValueOfARepeatedName) {
  EXPECT_EQ(query_parameter("/draft-status?requestId=r1&requestId=r2", "requestId"), "r1");
  EXPECT_EQ(query_parameter("/draft-status?requestId=&requestId=r2", "requestId"), "r2");
  EXPECT_EQ(query_parameter("/draft-status?requestId=", "requestId"), std::nullopt);
  EXPECT_EQ(query_parameter("/draft-status?requestid=r1", "requestId"), std::nullopt);
  EXPECT_EQ(query_parameter("/artist-search?name=%E5%91%A8+%E6%9D%B0", "name"), "周 杰");
  // Splitting comes before decoding: the escaped "%3D" does not separate, so it ends up inside the
  // name.
  EXPECT_EQ(query_parameter("/x?requestId%3D=v", "requestId="), "v");
}

}  // namespace
}  // namespace norta
