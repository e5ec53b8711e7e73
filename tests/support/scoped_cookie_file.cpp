/*
 * Writes test files into a temporary folder, lists a folder's entries by prefix, and points the
 * environment at a cookie file written there.
 */
#include "support/scoped_cookie_file.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "platform/files.h"

namespace norta::test {

TempDir::TempDir() : folder_(TempFolder::create("norta-test-")) {}

std::filesystem::path TempDir::write(const std::string& name, std::string_view content) const {
  const auto file = path() / path_from_utf8(name);
  std::ofstream out(file, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // A failed open also sets the stream's fail state, so this one check covers both the open and
  // the write.
  if (!out) throw std::runtime_error("cannot write test file " + path_to_utf8(file));
  return file;
}

std::vector<std::string> entries_starting_with(const std::filesystem::path& dir,
                                               std::string_view prefix) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = path_to_utf8(entry.path().filename());
    if (name.starts_with(prefix)) names.push_back(std::move(name));
  }
  // Directory iteration has no specified order; sorting lets tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

ScopedCookieFile::ScopedCookieFile(std::string_view cookie) {
  // environment_ is declared after folder_ and so destroyed first: the variable is restored before
  // the file it names disappears.
  environment_.set("HIKOON_COOKIE_FILE", path_to_utf8(folder_.write("cookie", cookie)));
}

}  // namespace norta::test
