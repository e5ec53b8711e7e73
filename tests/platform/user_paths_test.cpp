#include "platform/user_paths.h"

#include <gtest/gtest.h>

#include "platform/data_protection.h"

namespace norta {
namespace {

// Restores one environment variable when the test ends.
class SavedVariable {
 public:
  explicit SavedVariable(std::string name)
      : name_(std::move(name)), value_(get_environment(name_)) {}
  ~SavedVariable() {
    if (value_) {
      set_environment(name_, *value_);
    } else {
      unset_environment(name_);
    }
  }

 private:
  std::string name_;
  std::optional<std::string> value_;
};

TEST(UserPaths, EnvironmentRoundTrip) {
  SavedVariable saved("NORTA_HIK_TEST_VARIABLE");
  unset_environment("NORTA_HIK_TEST_VARIABLE");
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

TEST(UserPaths, HomeDirectoryComesFromHomeElseTheAccount) {
  SavedVariable saved("HOME");
  set_environment("HOME", "/home/someone");
  EXPECT_EQ(home_directory(), "/home/someone");
  for (bool empty : {true, false}) {
    if (empty) {
      set_environment("HOME", "");
    } else {
      unset_environment("HOME");
    }
    const auto home = home_directory();
    EXPECT_TRUE(home.is_absolute()) << home;
    EXPECT_NE(home, "/home/someone");
  }
}

TEST(DataProtection, PlainContentReadsAsIsAndRoundTrips) {
  for (std::string_view text : {"", "a=b; c=d", "含中文=值", "line\nbreak"}) {
    EXPECT_EQ(unprotect_for_user(text), text);
    EXPECT_EQ(unprotect_for_user(protect_for_user(text)), text);
  }
}

}  // namespace
}  // namespace norta
