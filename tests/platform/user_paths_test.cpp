#include "platform/user_paths.h"

#include <gtest/gtest.h>

#include "platform/data_protection.h"
#include "platform/files.h"
#include "support/test_environment.h"

namespace norta {
namespace {

using test::ScopedEnvironment;

TEST(UserPaths, EnvironmentRoundTrip) {
  ScopedEnvironment saved;
  saved.unset("NORTA_HIK_TEST_VARIABLE");
  EXPECT_EQ(get_environment("NORTA_HIK_TEST_VARIABLE"), std::nullopt);
  set_environment("NORTA_HIK_TEST_VARIABLE", "");
  EXPECT_EQ(get_environment("NORTA_HIK_TEST_VARIABLE"), "");
  set_environment("NORTA_HIK_TEST_VARIABLE", "/tmp/路径 with space");
  EXPECT_EQ(get_environment("NORTA_HIK_TEST_VARIABLE"), "/tmp/路径 with space");
}

TEST(UserPaths, RefusedNameFailsWithoutTheValue) {
  try {
    set_environment("BAD=NAME", "secret-value");
    ADD_FAILURE() << "no failure";
  } catch (const std::system_error& error) {
    EXPECT_EQ(std::string(error.what()).find("secret-value"), std::string::npos);
  }
}

TEST(UserPaths, HomeDirectoryComesFromTheVariableElseTheAccount) {
  ScopedEnvironment saved;
  saved.set(HOME_VARIABLE, "/home/用户");
  EXPECT_EQ(home_directory(), path_from_utf8("/home/用户"));
  if (std::string_view(HOME_VARIABLE) == "USERPROFILE") {
    GTEST_SKIP() << "without USERPROFILE Windows has no account database to fall back on: the "
                    "profile comes from HOMEDRIVE and HOMEPATH, which the tests do not own";
  }
  for (bool empty : {true, false}) {
    if (empty) {
      set_environment(HOME_VARIABLE, "");
    } else {
      unset_environment(HOME_VARIABLE);
    }
    const auto home = home_directory();
    EXPECT_TRUE(home.is_absolute()) << home;
    EXPECT_NE(home, path_from_utf8("/home/用户"));
  }
}

// Where the platform protects (Windows: DPAPI under the test user), the stored bytes must hide the
// text and read back; on Linux both functions are the identity and the file's owner-only rights
// are the protection, which the cookie store tests check.
TEST(DataProtection, StoredBytesHideTheTextAndReadBackWhilePlainBytesPassThrough) {
  for (std::string_view text : {"a=b; c=d", "含中文=值", "line\nbreak=1"}) {
    SCOPED_TRACE(text);
    const std::string stored = protect_for_user(text);
    EXPECT_EQ(unprotect_for_user(stored), text);
    EXPECT_EQ(unprotect_for_user(text), text);  // a hand-placed plain file
    if (stored != text) {
      EXPECT_EQ(stored.find(text), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace norta
