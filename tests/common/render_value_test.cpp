/*
 * Checks the text form that parsed JSON values take in messages, which resembles Python's
 * literals, one table row per case.
 */
#include "common/render_value.h"

#include <gtest/gtest.h>

#include <string_view>

namespace norta {
namespace {

TEST(RenderValue, WritesValuesInMessageForm) {
  struct Case {
    std::string_view json;
    std::string_view text;
  };
  // A text at the top level comes out bare, but inside a container it is quoted: in single quotes
  // by default, in double quotes if it holds only a single quote, and with \' if it holds both
  // kinds.
  const Case cases[] = {
      {"null", "None"},
      {"true", "True"},
      {"false", "False"},
      {"123", "123"},
      {"-7", "-7"},
      {"18446744073709551615", "18446744073709551615"},
      {"3.0", "3.0"},
      {"1e16", "1e+16"},
      {"0.00001", "1e-05"},
      {R"("plain text")", "plain text"},
      {R"(["a", 1, null, true])", "['a', 1, None, True]"},
      {R"({"k": "v", "n": [1.5, {}]})", "{'k': 'v', 'n': [1.5, {}]}"},
      {R"(["it's"])", R"(["it's"])"},
      {R"(["it's \"x\""])", R"(['it\'s "x"'])"},
      {R"(["a\\b\nc\u0001"])", R"(['a\\b\nc\x01'])"},
      {R"(["中文"])", "['中文']"},
      {"[]", "[]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render_value(parse_json(c.json)), c.text) << c.json;
  }
}

}  // namespace
}  // namespace norta
