#include "support/scoped_cookie_file.h"

#include <fstream>
#include <stdexcept>

#include "platform/files.h"

namespace norta::test {

TempDir::TempDir() : folder_(TempFolder::create("norta-test-")) {}

std::filesystem::path TempDir::write(const std::string& name, std::string_view content) const {
  const auto file = path() / path_from_utf8(name);
  std::ofstream out(file, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write test file " + path_to_utf8(file));
  return file;
}

ScopedCookieFile::ScopedCookieFile(std::string_view cookie) {
  environment_.set("HIKOON_COOKIE_FILE", path_to_utf8(folder_.write("cookie", cookie)));
}

}  // namespace norta::test
