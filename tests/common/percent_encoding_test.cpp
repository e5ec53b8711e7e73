/*
 * Checks percent and form encoding in both directions, again under a single-byte locale for the
 * full byte sweep. Expected escapes are built by a small local helper, so the encoder is not
 * measured against itself. Fixed cases then set the lenient decoders, which leave a malformed
 * escape in place, against the strict one, which gives up the whole text.
 */
#include "common/percent_encoding.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "support/single_byte_locale.h"

namespace norta {
namespace {

constexpr std::string_view UNRESERVED =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~";

std::string escaped(int byte) {
  // Room for the percent sign, two hex digits and the terminating NUL: byte 10 gives %0A.
  char text[4];
  std::snprintf(text, sizeof text, "%%%02X", static_cast<unsigned>(byte));
  return text;
}

TEST(PercentEncoding, EscapesEveryByteButTheUnreservedOnesInASingleByteLocale) {
  test::ScopedSingleByteLocale latin1;
  for (int byte = 0; byte < 256; ++byte) {
    const std::string one(1, static_cast<char>(byte));
    SCOPED_TRACE(testing::Message() << "byte " << byte << " in " << latin1.name());
    const bool unreserved = UNRESERVED.find(one[0]) != std::string_view::npos;
    EXPECT_EQ(is_unreserved(one[0]), unreserved);
    const std::string encoded = unreserved ? one : escaped(byte);
    EXPECT_EQ(percent_encode(one), encoded);
    // The two encodings differ on the space alone.
    EXPECT_EQ(form_encode(one), byte == ' ' ? "+" : encoded);
    EXPECT_EQ(percent_decode(percent_encode(one)), one);
    EXPECT_EQ(form_decode_bytes(form_encode(one)), one);
  }
}

TEST(PercentEncoding, KeepsOnlyTheListedBytesBesideTheUnreservedOnes) {
  EXPECT_EQ(percent_encode("albums/中 1.wav", "/"), "albums/%E4%B8%AD%201.wav");
  EXPECT_EQ(percent_encode("a/b+c", ""), "a%2Fb%2Bc");
  EXPECT_EQ(form_encode("周 杰&x=1"), "%E5%91%A8+%E6%9D%B0%26x%3D1");
}

TEST(PercentDecoding, TakesHexInEitherCaseAndLeavesMalformedEscapes) {
  struct Case {
    std::string_view in, percent, form;
  };
  // In "%%41" the first percent sign has no hex pair after it and stays, then %41 decodes to A. In
  // form decoding a literal plus becomes a space, but one that comes from %2B remains a plus. The
  // NUL needs an explicit length, as a view made from a bare literal would end before it.
  const Case cases[] = {
      {"%e5%91%A8", "周", "周"}, {"a+b%2B", "a+b+", "a b+"},
      {"100%", "100%", "100%"},  {"%zz%4", "%zz%4", "%zz%4"},
      {"%%41", "%A", "%A"},      {"%00", std::string_view("\0", 1), std::string_view("\0", 1)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(percent_decode(c.in), c.percent) << c.in;
    EXPECT_EQ(form_decode_bytes(c.in), c.form) << c.in;
  }
}

TEST(PercentDecoding, StrictFormRefusesEveryBrokenEscape) {
  EXPECT_EQ(percent_decode_strict("/demo%20page+1/%E4%B8%ad.js"), "/demo page+1/中.js");
  for (std::string_view broken : {"%", "a%4", "%zz", "%%41", "%4g", "ok%"}) {
    EXPECT_EQ(percent_decode_strict(broken), std::nullopt) << broken;
  }
}

}  // namespace
}  // namespace norta
