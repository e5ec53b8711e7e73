#include "platform/user_paths.h"
#include "platform/files.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace norta {
namespace {

std::mutex& environment_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

std::optional<std::string> get_environment(const std::string& name) {
  std::lock_guard<std::mutex> guard(environment_lock());
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void set_environment(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> guard(environment_lock());
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot set " + name);
  }
}

void unset_environment(const std::string& name) {
  std::lock_guard<std::mutex> guard(environment_lock());
  if (::unsetenv(name.c_str()) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot unset " + name);
  }
}

std::filesystem::path home_directory() {
  if (auto home = get_environment(HOME_VARIABLE); home && !home->empty())
    return path_from_utf8(*home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return found->pw_dir;
  }
  throw std::runtime_error("cannot find the home directory");
}

}  // namespace norta
