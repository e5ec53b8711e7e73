#include <gtest/gtest.h>

#include "platform/http_client.h"
#include "support/single_byte_locale.h"

namespace norta {
namespace {

TEST(EncodeQuery, FormEncodesEveryByteFromTheHighHalfInASingleByteLocale) {
  test::ScopedSingleByteLocale latin1;
  SCOPED_TRACE(latin1.name());
  EXPECT_EQ(encode_query({{"singerName", "caf\xE9 \xC9t\xE9"}, {"dir", "a/b~c"}}),
            "singerName=caf%E9+%C9t%E9&dir=a%2Fb~c");
  EXPECT_EQ(encode_query({{"singerName", "林夕"}, {"page", "1"}}),
            "singerName=%E6%9E%97%E5%A4%95&page=1");
  EXPECT_EQ(encode_query({}), "");
}

TEST(HttpResponseHeader, MatchesNamesIgnoringTheCaseOfAsciiLettersOnly) {
  test::ScopedSingleByteLocale latin1;
  SCOPED_TRACE(latin1.name());
  HttpResponse response;
  response.headers = {
      {"Content-Type", "text/html"}, {"X-\xC9tat", "latin"}, {"x-id", "1"}, {"X-Id", "2"}};
  EXPECT_EQ(response.header("content-TYPE"), "text/html");
  EXPECT_EQ(response.header("X-\xC9TAT"), "latin");
  EXPECT_EQ(response.header("x-\xE9tat"), std::nullopt);
  EXPECT_EQ(response.header("X-ID"), "1");
  EXPECT_EQ(response.header("Content"), std::nullopt);
}

}  // namespace
}  // namespace norta
