#include "platform/user_paths.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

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

TEST(UserPaths, LongValuesRoundTripWhole) {
  // Windows reads into a 256-unit buffer first: values around and past it, in UTF-16 units
  // ("😀" is two units, "中" one).
  ScopedEnvironment saved;
  saved.save("NORTA_HIK_TEST_VARIABLE");
  for (const std::size_t units : {255u, 256u, 257u, 511u, 4000u}) {
    std::string value;
    for (std::size_t i = 0; i + 2 <= units; i += 2) value += i % 4 == 0 ? "😀" : "中a";
    if (units % 2 == 1) value += "z";
    set_environment("NORTA_HIK_TEST_VARIABLE", value);
    EXPECT_EQ(get_environment("NORTA_HIK_TEST_VARIABLE"), value) << units;
  }
}

TEST(UserPaths, HomeDirectoryComesFromTheVariableElseTheAccount) {
  ScopedEnvironment saved;
  saved.set(HOME_VARIABLE, "/home/用户");
  EXPECT_EQ(home_directory(), path_from_utf8("/home/用户"));
  if (std::string_view(HOME_VARIABLE) == "USERPROFILE") {
    // Without USERPROFILE the profile is HOMEDRIVE followed by HOMEPATH, and nothing without
    // HOMEPATH.
    saved.set("HOMEDRIVE", "D:");
    saved.set("HOMEPATH", "\\Users\\用户");
    for (bool empty : {true, false}) {
      if (empty) {
        set_environment(HOME_VARIABLE, "");
      } else {
        unset_environment(HOME_VARIABLE);
      }
      EXPECT_EQ(home_directory(), path_from_utf8("D:\\Users\\用户")) << empty;
    }
    unset_environment("HOMEPATH");
    EXPECT_THROW(home_directory(), std::runtime_error);
    return;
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

TEST(DataProtection, DamagedStoredBytesFailWithAClearTextThatHoldsNoSecret) {
  const std::string secret = "hikoon_session=secret-value";
  const std::string stored = protect_for_user(secret);
  if (stored == secret) GTEST_SKIP() << "no per-user protection on this system";
  // Cut short, and the protected part replaced by other bytes (wine's blobs do not detect every
  // flipped bit, so the damage here is one that every implementation detects).
  const std::size_t tag = stored.find('\n') + 1;
  for (const std::string& damaged :
       {stored.substr(0, stored.size() / 2), stored.substr(0, tag) + "not a blob"}) {
    try {
      unprotect_for_user(damaged);
      ADD_FAILURE() << "damaged bytes read back";
    } catch (const std::runtime_error& error) {
      const std::string text = error.what();
      EXPECT_TRUE(text.starts_with("cannot unprotect the cookie file")) << text;
      EXPECT_EQ(text.find("secret-value"), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace norta
