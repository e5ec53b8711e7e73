// How request folders are opened and locked on POSIX, shared by making one (temp_folder.cpp) and
// removing one (folder_removal.cpp); internal to src/platform. See platform/folder_in_use.h for
// what the lock means.
#pragma once

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace norta::detail {

// Opens the folder `name` (relative to the folder open as `at`, or to the working folder when
// `at` is AT_FDCWD), never through a link: a descriptor, or -1 with errno (ELOOP: a link;
// ENOTDIR: no folder).
inline int open_folder_at(int at, const char* name) {
  return ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Takes the in-use lock of the folder open as `fd` without waiting: 0, or -1 with errno
// (EWOULDBLOCK: another process holds it).
inline int try_folder_lock(int fd) {
  int result = 0;
  do {
    result = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  return result;
}

}  // namespace norta::detail
