/*
 * Checks that without_secrets puts three stars where secrets stood, merging occurrences that
 * overlap or touch into one run. A table pins short texts, and a second test uses texts that
 * consist almost wholly of a secret.
 */
#include "common/secrets.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace norta {
namespace {

TEST(WithoutSecrets, ReplacesEveryRunOfSecretBytesOnce) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::vector<std::string_view> secrets;
    std::string_view out;
  };
  // Matches are judged on the input, not on inserted stars: in `abcdef` the two secrets cover
  // bytes 0-3 and 2-5, so their union becomes one `***`, while `a*b` gains stars that must not
  // match again.
  const Case cases[] = {
      {"no secret in the text", "upload failed", {"AKID1", "key"}, "upload failed"},
      {"every occurrence", "id AKID1, again AKID1.", {"AKID1"}, "id ***, again ***."},
      {"several secrets", "AKID1 signed with key", {"AKID1", "key"}, "*** signed with ***"},
      {"empty secret ignored", "text", {"", "zz"}, "text"},
      {"overlapping occurrences", "abcdef", {"abcd", "cdef"}, "***"},
      {"occurrences that touch", "tokentoken!", {"token"}, "***!"},
      {"a secret inside another", "sessionToken", {"Token", "sessionToken"}, "***"},
      {"a star", "a*b", {"*"}, "a***b"},
      {"two stars inside the replacement", "x***y**", {"**"}, "x***y***"},
      {"stars of every secret", "m*a**s", {"*", "**"}, "m***a***s"},
      {"the whole text", "secret", {"secret"}, "***"},
      {"empty text", "", {"secret"}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(without_secrets(c.text, c.secrets), c.out) << c.name;
  }
}

TEST(WithoutSecrets, EndsOnLongTextsFullOfASecret) {
  // A replacement that searched its own output for `*` would never finish here.
  const std::string stars(100000, '*');
  EXPECT_EQ(without_secrets(stars, {"*"}), "***");
  EXPECT_EQ(without_secrets("a" + stars + "b", {"**", "***"}), "a***b");
}

}  // namespace
}  // namespace norta
