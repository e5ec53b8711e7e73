/*
 * Exercises reading, writing, comparing and rendering JSON values, mostly by parsing a short text
 * and checking what comes back out. Much of it concerns numbers: those the writer would alter keep
 * their source text, yet must still compare, count as true or false and render as numbers.
 * Refusals are told apart by exception type or message, since a text can be too long, too deep or
 * malformed, and the first two must win over the last. The tests share no state, only the helper
 * that builds nested texts.
 */
#include "common/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <string_view>

#include "common/json_number_literal.h"
#include "common/render_value.h"
#include "support/comma_decimal_locale.h"

namespace norta {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;

TEST(JsonWriter, UsesCommaSpaceSeparatorsAndKeepsMemberOrder) {
  const Json value = parse_json(R"({"k":["x",1,3.0,{"z":null}],"s":"a","b":true})");
  EXPECT_EQ(write_json(value), R"({"k": ["x", 1, 3.0, {"z": null}], "s": "a", "b": true})");
}

TEST(JsonWriter, EscapesOnlyQuotesBackslashesAndControlsByDefault) {
  // The slash also ends the \x1f escape; a hex digit in its place would be taken into the escape.
  // It must come out unescaped, like the two characters after it.
  const Json value = std::string("中\"\\\x1f/é😀");
  EXPECT_EQ(write_json(value), "\"中\\\"\\\\\\u001f/é😀\"");
}

TEST(JsonWriter, EscapesEveryNonAsciiCharacterWhenAsked) {
  // The emoji is U+1F600, above U+FFFF, so it needs a surrogate pair: 0x1F600 - 0x10000 = 0xF600,
  // whose upper ten bits give d83d and lower ten de00.
  const Json value = {{"name", "中 é 😀"}};
  EXPECT_EQ(write_json(value, JsonEscape::kAllNonAscii),
            R"({"name": "\u4e2d \u00e9 \ud83d\ude00"})");
}

TEST(JsonReader, RepeatedMemberKeepsFirstPlaceAndLastValue) {
  // The second "a" replaces the value in the existing slot, so 3 appears ahead of "b" instead of
  // after it.
  const Json value = parse_json(R"({"a":1,"b":2,"a":3})");
  EXPECT_EQ(write_json(value), R"({"a": 3, "b": 2})");
}

TEST(JsonReader, KeepsIntegersApartFromFractions) {
  // The last two are the ends of the 64-bit ranges, 2^64 - 1 unsigned and -2^63 signed; a detour
  // through a double would lose the first one's digits.
  const Json value = parse_json("[3, 3.0, -0.0, 18446744073709551615, -9223372036854775808]");
  EXPECT_EQ(write_json(value), "[3, 3.0, -0.0, 18446744073709551615, -9223372036854775808]");
  EXPECT_TRUE(value[0].is_number_integer());
  EXPECT_TRUE(value[1].is_number_float());
}

TEST(JsonReader, KeepsNumbersTheWriterWouldChangeAsWritten) {
  // Beyond 64 bits, a signed zero, beyond the double range (both ways), more digits than a
  // double holds, and forms of their own; inside arrays, objects and after strings with digits.
  const std::string text =
      R"({"big": 123456789012345678901234, "neg": -123456789012345678901234567890123456789012, )"
      R"("zero": -0, "huge": 1e400, "tiny": -1e-400, "long": )" +
      std::string(400, '9') +
      R"(, "precise": 0.1000000000000000055511151231257827, "e": 1E2, "trail": 2.50, )"
      R"("s": "-0 1e400", "list": [-0, {"x": 1.5e-7}], "plain": [1, 0.5, 3.0]})";
  const Json value = parse_json(text);
  // The source already uses the writer's ", " and ": " separators, so a mismatch here points to a
  // number that was rewritten.
  EXPECT_EQ(write_json(value), text);
  const Json copy = value;  // copies keep the text too
  EXPECT_EQ(write_json(copy["list"]), R"([-0, {"x": 1.5e-7}])");
  EXPECT_TRUE(is_number_literal(value["big"]));
  // Plain 1 is written back unchanged by the ordinary route, so it stays a normal number and
  // carries no kept text.
  EXPECT_FALSE(is_number_literal(value["plain"][0]));
  EXPECT_TRUE(value["plain"][1].is_number_float());

  // Read as the numbers they write.
  EXPECT_TRUE(json_equal(value["zero"], Json(0)));
  EXPECT_TRUE(json_equal(value["e"], Json(100)));
  EXPECT_TRUE(json_equal(value["trail"], Json(2.5)));
  EXPECT_TRUE(json_equal(value["precise"], Json(0.1)));
  EXPECT_TRUE(json_equal(value["big"], parse_json("123456789012345678901234")));
  EXPECT_FALSE(json_equal(value["big"], parse_json("123456789012345678901235")));
  EXPECT_TRUE(json_equal(value["neg"], parse_json("-123456789012345678901234567890123456789012")));
  EXPECT_FALSE(json_equal(value["neg"], value["big"]));
  // A float equals a long integer only when it is exactly that integer.
  EXPECT_TRUE(json_equal(parse_json("1393796574908163946345982392040522594123776"),
                         Json(std::ldexp(1.0, 140))));
  // 10^40 contains 5^40, which takes 93 bits, more than a double's 53. Json(1e40) is therefore
  // only near that integer, whereas 2^140 above is exact.
  EXPECT_FALSE(json_equal(parse_json("1" + std::string(40, '0')), Json(1e40)));
  EXPECT_FALSE(json_equal(value["big"], Json("123456789012345678901234")));
  EXPECT_FALSE(is_truthy(value["zero"]));
  // Truth follows the double that the text reads as: -1e-400 underflows to zero and is false,
  // while 1e400 overflows to infinity and is true.
  EXPECT_FALSE(is_truthy(value["tiny"]));
  EXPECT_TRUE(is_truthy(value["huge"]));
  EXPECT_TRUE(is_numeric_zero(&value["zero"]));
  // Rendering, unlike write_json, drops the source spelling: -0 becomes 0, the long 0.1 becomes
  // the shortest text for its double, and 1.5e-7 gains a two-digit exponent. Big integers still
  // keep all their digits.
  EXPECT_EQ(render_value(value["big"]), "123456789012345678901234");
  EXPECT_EQ(render_value(value["zero"]), "0");
  EXPECT_EQ(render_value(value["huge"]), "inf");
  EXPECT_EQ(render_value(value["precise"]), "0.1");
  EXPECT_EQ(render_value(value["list"]), "[0, {'x': 1.5e-07}]");
}

TEST(JsonReader, ReportsErrorsAtTheSameOffsetsAroundNumbersBeyondRange) {
  // The parser reads a number beyond the double range as a same-length stand-in.
  try {
    // Counting from 1, the bracket is column 1, 1e400 fills 2 to 6, the comma is 7, the space 8
    // and x 9. A replacement of another length would shift that column.
    parse_json("[1e400, x]");
    FAIL() << "no failure";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("at line 1, column 9"), std::string::npos)
        << error.what();
  }
}

TEST(JsonReader, RefusesRunsOfNumberCharactersThatAreNoNumber) {
  // Each holds a JSON number beyond the double range at its start, or is one with a fault: none
  // may be read (let alone kept and written back as it came).
  for (const std::string_view text :
       {"1e999e9", "01e999", "[01]", "[-01e999]", "{\"a\": 1e400.5}", "[1-2]", "-", "[1.e5]",
        "[.5]", "1e+", "[2e5e5]", "1E999E9"}) {
    try {
      parse_json(text);
      // ADD_FAILURE does not return as FAIL would, so the remaining texts are still tried.
      ADD_FAILURE() << text << " was read";
    } catch (const JsonTooDeep&) {
      // Handlers are tried in order, so the specific type stands before the general one. Landing
      // here would mean the text was refused for its nesting, not its syntax.
      ADD_FAILURE() << text;
    } catch (const std::runtime_error& error) {
      EXPECT_THAT(error.what(), HasSubstr("syntax error")) << text;
    }
  }
}

TEST(JsonReader, RefusesATextLongerThanTheBoundBeforeReadingIt) {
  EXPECT_EQ(write_json(parse_json("[1, 2]", 6)), "[1, 2]");
  try {
    // Not JSON either: the length is refused first.
    parse_json(std::string(MAX_JSON_BYTES + 1, '['));
    FAIL() << "no failure";
  } catch (const JsonTooLarge& error) {
    EXPECT_THAT(error.what(), HasSubstr("JSON 文本超过 16 MiB"));
  }
  // The bound is inclusive and counts bytes, not content: "[1, 2]" is 6 bytes and passes above,
  // while one trailing space makes 7 and is refused.
  EXPECT_THROW(parse_json("[1, 2] ", 6), JsonTooLarge);
}

TEST(JsonReader, ReadsAndWritesNumbersTheSameUnderACommaDecimalLocale) {
  // In such a locale strtod stops at the point and reads 1.5 as 1, and printf writes a comma.
  // Where the locale cannot be had the test would prove nothing, so it skips.
  test::ScopedCommaDecimalLocale comma;
  if (!comma.active()) GTEST_SKIP() << comma.why();
  struct Case {
    std::string_view text;
    double value;
    std::string_view rendered;
  };
  const Case cases[] = {
      {"1.5e3", 1500.0, "1500.0"},
      {"1.5", 1.5, "1.5"},
      {"-2.50", -2.5, "-2.5"},
      {"1E2", 100.0, "100.0"},
      {"0.1", 0.1, "0.1"},
      {"1e400", INFINITY, "inf"},
      {"-1e400", -INFINITY, "-inf"},
      {"1e-400", 0.0, "0.0"},
      {"3.0", 3.0, "3.0"},
      {"12345678901234567890123.5", 12345678901234567890123.5, "1.2345678901234568e+22"},
  };
  for (const Case& c : cases) {
    const Json value = parse_json(c.text);
    EXPECT_EQ(write_json(value), c.text) << comma.why();
    // Infinite rows are excused from json_equal here; the json_number_double check below still
    // compares them with the expected infinity.
    EXPECT_TRUE(json_equal(value, Json(c.value)) || std::isinf(c.value)) << c.text;
    EXPECT_EQ(render_value(value), c.rendered) << c.text;
    EXPECT_EQ(json_number_double(c.text), c.value) << c.text;
  }
  EXPECT_EQ(format_float(1500.0), "1500.0");
}

TEST(JsonReader, ReportsTheParsersDescription) {
  EXPECT_THROW(parse_json("{"), std::runtime_error);
  EXPECT_THROW(parse_json(""), std::runtime_error);
}

// `levels` arrays (or objects with the member "a") around `inner`.
std::string nested(std::size_t levels, bool objects, std::string_view inner = "1") {
  std::string text;
  text.reserve(levels * 6 + inner.size());
  for (std::size_t i = 0; i < levels; ++i) text += objects ? R"({"a": )" : "[";
  text += inner;
  // Closers follow the inner text, one per opener, so nested(2, false) gives [[1]] and nested(1,
  // true) gives {"a": 1}.
  text.append(levels, objects ? '}' : ']');
  return text;
}

TEST(JsonReader, RefusesNestingBeyondTheBoundBeforeBuildingAValue) {
  struct Case {
    // Shown in failures in place of the text, which can run to hundreds of thousands of bytes.
    std::string_view name;
    std::string text;
  };
  // Each row must fail on depth even when something else is wrong, as in the unclosed one. In the
  // last row the outer array adds one level to MAX_JSON_DEPTH objects, and the "]" inside a string
  // must not be counted as closing it.
  const Case cases[] = {
      {"100000 arrays", nested(100000, false)},
      {"100000 objects", nested(100000, true)},
      {"arrays and objects", nested(50000, true, nested(50000, false))},
      {"one level too many", nested(MAX_JSON_DEPTH + 1, false)},
      {"unclosed", std::string(100000, '[')},
      {"deep inside a wide array", "[1, \"]\", " + nested(MAX_JSON_DEPTH, true) + "]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      parse_json(c.text);
      ADD_FAILURE() << "parsed";
    } catch (const JsonTooDeep& error) {
      EXPECT_NE(std::string(error.what()).find("deeper than 256 levels"), std::string::npos)
          << error.what();
    }
  }
}

TEST(JsonReader, CountsOnlyBracketsOutsideStrings) {
  const std::string brackets(100000, '[');
  EXPECT_EQ(parse_json("[\"" + brackets + "\"]").at(0), brackets);
  // The escaped quote does not end the first string, so its brackets stay text. In the second, the
  // backslash is itself escaped, so the next quote does close it.
  EXPECT_EQ(parse_json(R"(["\"[[[", "\\"])").size(), 2u);
  EXPECT_THROW(parse_json("[\"" + brackets + "]"), std::runtime_error);  // unterminated text
}

TEST(JsonWriter, WritesRendersAndComparesValuesAtTheDepthBound) {
  // Half objects around half arrays add up to exactly MAX_JSON_DEPTH, the deepest nesting
  // accepted, so writing, copying, comparing and rendering must all cope with it.
  const std::string text =
      nested(MAX_JSON_DEPTH / 2, true, nested(MAX_JSON_DEPTH / 2, false, "\"x\""));
  const Json value = parse_json(text);
  EXPECT_EQ(write_json(value), text);
  const Json copy = value;
  EXPECT_TRUE(json_equal(copy, value));
  std::string rendered;
  for (std::size_t i = 0; i < MAX_JSON_DEPTH / 2; ++i) rendered += "{'a': ";
  rendered += std::string(MAX_JSON_DEPTH / 2, '[') + "'x'" + std::string(MAX_JSON_DEPTH / 2, ']');
  rendered += std::string(MAX_JSON_DEPTH / 2, '}');
  EXPECT_EQ(render_value(value), rendered);
}

TEST(FormatFloat, WritesShortestRoundTripTextWithFractionOrExponent) {
  struct Case {
    double value;
    std::string_view text;
  };
  // Rows sit on both sides of the switch in notation: 0.0001 and 1e15 are written out, 1e-5 and
  // 1e16 take an exponent of at least two digits. 5e-324 and 1.7976931348623157e308 are the
  // smallest and largest positive doubles.
  const Case cases[] = {{3.0, "3.0"},
                        {1e16, "1e+16"},
                        {1e-5, "1e-05"},
                        {0.0001, "0.0001"},
                        {1e15, "1000000000000000.0"},
                        {1.5, "1.5"},
                        {-0.0, "-0.0"},
                        {5e-324, "5e-324"},
                        {123456789012345.0, "123456789012345.0"},
                        {0.1, "0.1"},
                        {1.7976931348623157e308, "1.7976931348623157e+308"},
                        {4.707810046094566e16, "4.707810046094566e+16"},
                        {-2.5e-7, "-2.5e-07"}};
  for (const auto& c : cases) {
    EXPECT_EQ(format_float(c.value), c.text) << c.text;
  }
}

TEST(Truthiness, FollowsTheElseRule) {
  const Json falsy = parse_json(R"([null, false, 0, 0.0, "", [], {}])");
  for (const auto& value : falsy) EXPECT_FALSE(is_truthy(value)) << value.dump();
  // Containers count by being non-empty, whatever they hold, so [0] is true; "0" is a non-empty
  // text and true as well.
  const Json truthy = parse_json(R"([true, 1, -0.5, " ", [0], {"a": null}, "0"])");
  for (const auto& value : truthy) EXPECT_TRUE(is_truthy(value)) << value.dump();
  EXPECT_FALSE(is_truthy(nullptr));

  const Json row = parse_json(R"({"singer_id": 0, "tmeSingerId": 7, "x": 9})");
  // Keys are tried in the order given. singer_id is present, but its 0 is false, so the search
  // moves on to tmeSingerId.
  const Json* chosen = first_truthy(row, {"singer_id", "tmeSingerId"});
  // ASSERT ends the test on null, which protects the dereference below.
  ASSERT_NE(chosen, nullptr);
  EXPECT_EQ(*chosen, 7);
  EXPECT_EQ(first_truthy(row, {"missing"}), nullptr);
  EXPECT_EQ(first_truthy(Json::array(), {"singer_id"}), nullptr);
}

TEST(NumericZero, AcceptsZeroZeroPointZeroAndFalseOnly) {
  const Json zero = parse_json(R"([0, 0.0, false])");
  for (const auto& value : zero) EXPECT_TRUE(is_numeric_zero(&value)) << value.dump();
  // Narrower than being false: null and the empty containers fail is_truthy, yet are not numeric
  // zeros.
  const Json other = parse_json(R"([null, "0", 1, true, [], {}])");
  for (const auto& value : other) EXPECT_FALSE(is_numeric_zero(&value)) << value.dump();
  EXPECT_FALSE(is_numeric_zero(nullptr));
}

TEST(JsonEqual, ComparesNumbersByValueAndNeverANumberWithAText) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool equal;
  };
  // Member order is ignored in objects but counts in arrays. 1.8446744073709552e19 is 2^64, one
  // above the integer beside it, and -1 shares its 64 bits with 2^64 - 1, so a cast between signed
  // and unsigned would wrongly match them.
  const Case cases[] = {
      {"3", "3.0", true},
      {"false", "0", true},
      {"true", "1", true},
      {"true", "2", false},
      {"3624710.0", "3624710", true},
      {"3.5", "3", false},
      {R"("3624710")", "3624710", false},
      {R"("Oskuro")", R"(["Oskuro"])", false},
      {"null", "null", true},
      {"null", "0", false},
      {"null", R"("")", false},
      {"null", "[]", false},
      {R"(["Oskuro"])", R"(["Oskuro"])", true},
      {R"([1, "a"])", R"([1.0, "a"])", true},
      {R"(["Oskuro", "X"])", R"(["Oskuro"])", false},
      {R"(["a", "b"])", R"(["b", "a"])", false},
      {R"({"a": 1, "b": 2})", R"({"b": 2, "a": 1.0})", true},
      // Exact, not through a double: 2^53 + 1 is not the float 2^53 it rounds to.
      {"9007199254740993", "9007199254740992.0", false},
      {"9007199254740992", "9007199254740992.0", true},
      {"18446744073709551615", "1.8446744073709552e19", false},
      {"-1", "18446744073709551615", false},
  };
  for (const auto& c : cases) {
    const Json a = parse_json(c.a);
    const Json b = parse_json(c.b);
    EXPECT_EQ(json_equal(a, b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(json_equal(b, a), c.equal) << c.b << " vs " << c.a;
  }
  EXPECT_TRUE(json_equal(nullptr, Json(nullptr)));
  EXPECT_FALSE(json_equal(nullptr, Json(0)));
}

TEST(RequireObject, ThrowsATypeErrorNamingTheWantedAndTheFoundType) {
  Json object = Json::object();
  // Comparing addresses shows that the argument itself is handed back, not a copy.
  EXPECT_EQ(&require_object(object), &object);
  const Json array = Json::array();
  EXPECT_EQ(&require_array(array), &array);
  try {
    require_object(Json(nullptr));
    FAIL() << "null accepted as an object";
  } catch (const Json::type_error& error) {
    // The library's own wording; what matters is that it names what was wanted and what came.
    EXPECT_THAT(error.what(), AllOf(HasSubstr("object"), HasSubstr("null")));
  }
  EXPECT_THROW(require_array(Json::object()), Json::type_error);
}

}  // namespace
}  // namespace norta
