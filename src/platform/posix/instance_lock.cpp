#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "platform/files.h"
#include "platform/instance_lock.h"

namespace norta {
namespace {

// The effective user's home directory from the password database, or empty.
std::filesystem::path account_home() {
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return {};
  }
  return found->pw_dir;
}

// "<home>/.cache" when it is (or can be made) a folder of the user's that nobody else may write.
std::filesystem::path private_cache_folder() {
  const std::filesystem::path home = account_home();
  if (home.empty()) return {};
  const std::filesystem::path folder = home / ".cache";
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return {};
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
      (info.st_mode & 022) != 0) {
    return {};
  }
  return folder;
}

std::filesystem::path lock_file(std::string_view name) {
  if (const std::filesystem::path folder = private_cache_folder(); !folder.empty()) {
    return folder / (std::string(name) + ".lock");
  }
  // /tmp itself, not TMPDIR: the same for every session of the user.
  return std::filesystem::path("/tmp") /
         (std::string(name) + "-" + std::to_string(::geteuid()) + ".lock");
}

[[noreturn]] void fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

int lock_until_done(int fd, int operation) {
  int result = 0;
  do {
    result = ::flock(fd, operation);
  } while (result != 0 && errno == EINTR);
  return result;
}

}  // namespace

std::string InstanceLock::place(std::string_view name) { return path_to_utf8(lock_file(name)); }

InstanceLock::InstanceLock(std::string_view name, const std::function<void()>& when_started_alone) {
  const std::filesystem::path file = lock_file(name);
  // O_NOFOLLOW: a link planted under the name in a shared folder is refused, not followed.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) fail("cannot open the instance lock");
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
      (info.st_mode & 022) != 0) {
    ::close(fd);
    throw std::runtime_error("the instance lock file belongs to another user");
  }
  try {
    if (lock_until_done(fd, LOCK_EX | LOCK_NB) == 0) {
      started_alone_ = true;
      when_started_alone();
    } else if (errno != EWOULDBLOCK) {
      fail("cannot take the instance lock");
    }
    // Shared from now on; a copy that came first may still hold it exclusively for a moment.
    if (lock_until_done(fd, LOCK_SH) != 0) fail("cannot take the instance lock");
  } catch (...) {
    ::close(fd);
    throw;
  }
  handle_ = reinterpret_cast<void*>(static_cast<std::intptr_t>(fd) + 1);
}

InstanceLock::~InstanceLock() {
  if (handle_ != nullptr) ::close(static_cast<int>(reinterpret_cast<std::intptr_t>(handle_) - 1));
}

}  // namespace norta
