#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/instance_lock.h"
#include "platform/user_paths.h"

namespace norta {
namespace {

std::filesystem::path lock_file(std::string_view name) {
  if (auto runtime = get_environment("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
    const std::filesystem::path folder(*runtime);
    std::error_code error;
    if (folder.is_absolute() && std::filesystem::is_directory(folder, error)) {
      return folder / (std::string(name) + ".lock");
    }
  }
  return std::filesystem::temp_directory_path() /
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

InstanceLock::InstanceLock(std::string_view name, const std::function<void()>& when_first) {
  const std::filesystem::path file = lock_file(name);
  // O_NOFOLLOW: a link planted under the name in a shared folder is refused, not followed.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) fail("cannot open the instance lock");
  struct stat info {};
  if (::fstat(fd, &info) != 0 || info.st_uid != ::geteuid()) {
    ::close(fd);
    throw std::runtime_error("the instance lock file belongs to another user");
  }
  try {
    if (lock_until_done(fd, LOCK_EX | LOCK_NB) == 0) {
      first_ = true;
      when_first();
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
