// The portable half of files.h: writing a whole file over the per-OS FileWriter, and moving a
// FileReader (its handle is -1 when closed on every OS).
#include "platform/files.h"

#include <algorithm>
#include <utility>

namespace norta {

void write_file_bytes(const std::filesystem::path& path, std::string_view bytes) {
  FileWriter file(path);
  // In blocks, so a huge file never asks the system for one write of its whole size.
  constexpr std::size_t BLOCK = std::size_t{8} << 20;
  for (std::size_t at = 0; at < bytes.size(); at += BLOCK) {
    file.write(bytes.data() + at, std::min(BLOCK, bytes.size() - at));
  }
  file.close();
}

FileReader::~FileReader() { close(); }

FileReader::FileReader(FileReader&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, -1)) {}

FileReader& FileReader::operator=(FileReader&& other) noexcept {
  if (this != &other) {
    close();
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

}  // namespace norta
