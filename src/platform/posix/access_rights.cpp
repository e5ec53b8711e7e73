#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <system_error>

#include "platform/access_rights.h"

namespace norta {

bool only_current_user_can_access(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  return info.st_uid == ::getuid() && (info.st_mode & 077) == 0;
}

void allow_everyone_to_read(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 ||
      ::chmod(path.c_str(), (info.st_mode & 07777) | 044) != 0) {
    throw std::filesystem::filesystem_error("cannot change access rights", path,
                                            std::error_code(errno, std::generic_category()));
  }
}

bool ScopedFileHold::supported() { return false; }

ScopedFileHold::ScopedFileHold(const std::filesystem::path&) {
  throw std::logic_error("POSIX lets an open file be removed");
}

ScopedFileHold::~ScopedFileHold() = default;

void ScopedFileHold::release() {}

bool ScopedFileSizeLimit::supported() { return true; }

ScopedFileSizeLimit::ScopedFileSizeLimit(std::uint64_t bytes) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) throw std::runtime_error("getrlimit failed");
  saved_soft_ = limit.rlim_cur;
  saved_handler_ = std::signal(SIGXFSZ, SIG_IGN);
  limit.rlim_cur = bytes;
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) throw std::runtime_error("setrlimit failed");
}

ScopedFileSizeLimit::~ScopedFileSizeLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0) {
    limit.rlim_cur = static_cast<rlim_t>(saved_soft_);
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  std::signal(SIGXFSZ, saved_handler_);
}

}  // namespace norta
