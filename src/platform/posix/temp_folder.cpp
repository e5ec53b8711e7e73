#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/folder_in_use.h"

namespace norta::detail {
namespace {

int take_folder_lock_now(int fd) {
  int result = 0;
  do {
    result = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  return result;
}

int open_folder(const std::filesystem::path& folder) {
  return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

std::filesystem::path make_private_folder(std::string_view prefix) {
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  std::string pattern = (base / (std::string(prefix) + "XXXXXX")).native();
  // mkdtemp creates the folder with mode 0700.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::filesystem::filesystem_error("cannot create temporary folder", base,
                                            std::error_code(errno, std::generic_category()));
  }
  return pattern;
}

std::intptr_t take_in_use_lock(const std::filesystem::path& folder) {
  const int fd = open_folder(folder);
  if (fd < 0) {
    if (errno == ENOENT) return -1;  // a clean-up has removed it already
    throw std::filesystem::filesystem_error("cannot create temporary folder", folder,
                                            std::error_code(errno, std::generic_category()));
  }
  struct stat info {};
  // A clean-up may hold the lock, or may have removed the folder and let go of it already (no
  // link left).
  if (take_folder_lock_now(fd) != 0 || ::fstat(fd, &info) != 0 || info.st_nlink == 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void release_in_use_lock(std::intptr_t lock) noexcept {
  if (lock >= 0) ::close(static_cast<int>(lock));
}

}  // namespace norta::detail
