// Runs a test in a single-byte Latin-1 C locale, as the window toolkit sets one from a user's
// environment, so that code which classifies bytes through <cctype> shows its fault.
//
// The previous locale comes back when the helper goes. active() is false when the machine has no
// Latin-1 locale (a minimal Linux system has only "C" and "C.UTF-8"; Windows has code page 1252);
// the test then runs in the locale it had and still checks every byte.
//
//   test::ScopedSingleByteLocale latin1;
//   EXPECT_EQ(percent_encode("\xE9"), "%E9") << latin1.name();
#pragma once

#include <string>

namespace norta::test {

class ScopedSingleByteLocale {
 public:
  ScopedSingleByteLocale();
  ~ScopedSingleByteLocale();
  ScopedSingleByteLocale(const ScopedSingleByteLocale&) = delete;
  ScopedSingleByteLocale& operator=(const ScopedSingleByteLocale&) = delete;

  // True when a Latin-1 locale is in force, one in which std::isalpha(0xE9) holds.
  bool active() const { return active_; }
  // The locale in force, for failure messages.
  const std::string& name() const { return name_; }

 private:
  std::string previous_;
  std::string name_;
  bool active_ = false;
};

}  // namespace norta::test
