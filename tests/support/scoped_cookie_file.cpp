#include "support/scoped_cookie_file.h"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>
#include <system_error>

namespace norta::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "norta-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::write(const std::string& name, std::string_view content) const {
  const auto file = path_ / name;
  std::ofstream out(file, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write test file " + file.string());
  return file;
}

ScopedCookieFile::ScopedCookieFile(std::string_view cookie) {
  ::setenv("HIKOON_COOKIE_FILE", folder_.write("cookie", cookie).c_str(), 1);
}

ScopedCookieFile::~ScopedCookieFile() { ::unsetenv("HIKOON_COOKIE_FILE"); }

}  // namespace norta::test
