// Test helpers for code that reads the cookie file: a temporary folder removed with everything in
// it, and a cookie file in such a folder named by HIKOON_COOKIE_FILE for the helper's lifetime.
//
//   ScopedCookieFile cookie(sim::DEMO_COOKIE);  // api_session() now reads the demo cookie
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace norta::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to the file `name` inside the folder and returns its path.
  std::filesystem::path write(const std::string& name, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

class ScopedCookieFile {
 public:
  explicit ScopedCookieFile(std::string_view cookie);
  ~ScopedCookieFile();
  ScopedCookieFile(const ScopedCookieFile&) = delete;
  ScopedCookieFile& operator=(const ScopedCookieFile&) = delete;

  const TempDir& folder() const { return folder_; }
  std::filesystem::path path() const { return folder_.path() / "cookie"; }

 private:
  TempDir folder_;
};

}  // namespace norta::test
