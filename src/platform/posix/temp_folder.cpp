#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/folder_in_use.h"
#include "platform/folder_removal.h"
#include "platform/posix/folder_lock.h"

namespace norta::detail {
namespace {

// A new folder is taken by a clean-up only in the moment between its making and its lock; a few
// attempts are plenty.
constexpr int CREATE_ATTEMPTS = 8;

}  // namespace

FolderInUse make_folder_in_use(std::string_view prefix) {
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  for (int attempt = 1; attempt <= CREATE_ATTEMPTS; ++attempt) {
    std::string pattern = (base / (std::string(prefix) + "XXXXXX")).native();
    // mkdtemp creates the folder with mode 0700.
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::filesystem::filesystem_error("cannot create temporary folder", base,
                                              std::error_code(errno, std::generic_category()));
    }
    const int fd = open_folder_at(AT_FDCWD, pattern.c_str());
    if (fd < 0) {
      if (errno == ENOENT) continue;  // a clean-up has removed it already
      const int error = errno;
      std::error_code ignored;
      remove_own_folder(pattern, ignored);
      throw std::filesystem::filesystem_error("cannot create temporary folder", pattern,
                                              std::error_code(error, std::generic_category()));
    }
    struct stat info {};
    // A clean-up may hold the lock, or may have removed the folder and let go of it already (no
    // link left): the folder is then its.
    if (try_folder_lock(fd) == 0 && ::fstat(fd, &info) == 0 && info.st_nlink != 0) {
      return {std::filesystem::path(pattern), fd};
    }
    ::close(fd);
  }
  throw std::filesystem::filesystem_error(
      "cannot create temporary folder", base,
      std::make_error_code(std::errc::resource_unavailable_try_again));
}

void release_in_use_lock(std::intptr_t lock) noexcept {
  if (lock >= 0) ::close(static_cast<int>(lock));
}

}  // namespace norta::detail
