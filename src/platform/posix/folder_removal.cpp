#include "platform/folder_removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/folder_in_use.h"
#include "platform/posix/folder_lock.h"

namespace norta {
namespace {

// Deeper trees than this are not made by the program; the limit keeps the descriptors bounded.
constexpr int MAX_DEPTH = 64;

void note(std::error_code& first, int code) {
  if (!first && code != 0 && code != ENOENT) first = std::error_code(code, std::generic_category());
}

// The names inside the folder open as `fd` (the descriptor stays open and owned by the caller).
std::vector<std::string> names_in(int fd, std::error_code& first) {
  std::vector<std::string> names;
  const int copy = ::dup(fd);
  if (copy < 0) {
    note(first, errno);
    return names;
  }
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    note(first, errno);
    ::close(copy);
    return names;
  }
  ::rewinddir(dir);
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      names.emplace_back(entry->d_name);
    }
  }
  ::closedir(dir);
  return names;
}

// Removes everything inside the folder open as `fd`, never through a link.
void remove_entries(int fd, int depth, std::error_code& first) {
  for (const std::string& name : names_in(fd, first)) {
    struct stat info {};
    if (::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      note(first, errno);
      continue;
    }
    if (!S_ISDIR(info.st_mode)) {
      if (::unlinkat(fd, name.c_str(), 0) != 0) note(first, errno);
      continue;
    }
    if (depth >= MAX_DEPTH) {
      note(first, ELOOP);
      continue;
    }
    // O_NOFOLLOW: a folder replaced by a link since fstatat is not entered.
    const int child = detail::open_folder_at(fd, name.c_str());
    if (child < 0) {
      note(first, errno);
      continue;
    }
    remove_entries(child, depth + 1, first);
    ::close(child);
    if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0) note(first, errno);
  }
}

}  // namespace

void remove_own_folder(const std::filesystem::path& folder, std::error_code& error) noexcept {
  error.clear();
  const int fd = detail::open_folder_at(AT_FDCWD, folder.c_str());
  if (fd < 0) {
    // ELOOP: the name is a link; ENOTDIR: it is no folder.
    if (errno == ELOOP || errno == ENOTDIR) {
      error = std::make_error_code(std::errc::not_a_directory);
    } else {
      note(error, errno);
    }
    return;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    note(error, errno);
  } else if (info.st_uid != ::geteuid()) {
    error = std::make_error_code(std::errc::permission_denied);
  } else {
    remove_entries(fd, 0, error);
  }
  ::close(fd);
  // rmdir never follows a link in the last component, and only removes an empty folder.
  if (!error && ::rmdir(folder.c_str()) != 0) note(error, errno);
}

namespace detail {

bool remove_unless_in_use(const std::filesystem::path& folder) noexcept {
  const int fd = detail::open_folder_at(AT_FDCWD, folder.c_str());
  if (fd < 0) return errno == ENOENT;
  struct stat info {};
  std::error_code error = std::make_error_code(std::errc::device_or_resource_busy);
  if (::fstat(fd, &info) == 0 && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0 &&
      try_folder_lock(fd) == 0) {
    remove_own_folder(folder, error);
  }
  ::close(fd);
  return !error;
}

}  // namespace detail
}  // namespace norta
