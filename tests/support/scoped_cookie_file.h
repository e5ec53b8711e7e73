// Test helpers for code that reads the cookie file: a temporary folder removed with everything in
// it, and a cookie file in such a folder named by HIKOON_COOKIE_FILE for the helper's lifetime.
//
//   ScopedCookieFile cookie(sim::DEMO_COOKIE);  // api_session() now reads the demo cookie
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/temp_folder.h"
#include "support/test_environment.h"

namespace norta::test {

// A private temporary folder ("norta-test-…", owner-only), removed with everything in it.
class TempDir {
 public:
  TempDir();

  const std::filesystem::path& path() const { return folder_.path(); }
  // Writes `content` to the file `name` (UTF-8) inside the folder and returns its path.
  std::filesystem::path write(const std::string& name, std::string_view content) const;

 private:
  TempFolder folder_;
};

// The names of the entries of `dir` that start with `prefix` (the service's request folders, say),
// sorted.
std::vector<std::string> entries_starting_with(const std::filesystem::path& dir,
                                               std::string_view prefix);

class ScopedCookieFile {
 public:
  explicit ScopedCookieFile(std::string_view cookie);

  const TempDir& folder() const { return folder_; }
  std::filesystem::path path() const { return folder_.path() / "cookie"; }

 private:
  TempDir folder_;
  ScopedEnvironment environment_;  // HIKOON_COOKIE_FILE, put back when the helper ends
};

}  // namespace norta::test
