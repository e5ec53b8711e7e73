// Runs a test with a C numeric locale whose decimal point is a comma, as the window toolkit sets
// one from a German or French user's environment, so that code which reads or writes numbers
// through the C library shows its fault ("1.5e3" read as 1).
//
// The helper takes an installed locale when there is one (de_DE, fr_FR, Windows' German); else,
// on Linux, it builds a locale of its own with localedef in a temporary folder and points LOCPATH
// there. The previous numeric locale and LOCPATH come back when it goes. When neither works,
// active() is false and why() says so; the test then skips.
//
//   test::ScopedCommaDecimalLocale comma;
//   if (!comma.active()) GTEST_SKIP() << comma.why();
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace norta::test {

class ScopedCommaDecimalLocale {
 public:
  ScopedCommaDecimalLocale();
  ~ScopedCommaDecimalLocale();
  ScopedCommaDecimalLocale(const ScopedCommaDecimalLocale&) = delete;
  ScopedCommaDecimalLocale& operator=(const ScopedCommaDecimalLocale&) = delete;

  // True when the C library's decimal point is ",".
  bool active() const { return active_; }
  // The locale in force, or why none could be set.
  const std::string& why() const { return why_; }

 private:
  bool try_locale(const char* name);

  std::string previous_;
  std::optional<std::string> previous_locpath_;
  std::filesystem::path built_;
  std::string why_;
  bool active_ = false;
};

}  // namespace norta::test
