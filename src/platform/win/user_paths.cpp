#include <windows.h>

#include <mutex>
#include <stdexcept>
#include <system_error>

#include "platform/files.h"
#include "platform/user_paths.h"
#include "platform/win/win_support.h"

namespace norta {
namespace {

std::mutex& environment_lock() {
  static std::mutex lock;
  return lock;
}

std::optional<std::wstring> read_variable(const std::wstring& name) {
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD size =
        ::GetEnvironmentVariableW(name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (size == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::wstring();
    }
    if (size < value.size()) {
      value.resize(size);
      return value;
    }
    value.resize(size);  // too small: size holds the length with the terminator
  }
}

bool valid_name(const std::string& name) {
  return !name.empty() && name.find('=') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

std::optional<std::string> get_environment(const std::string& name) {
  std::lock_guard<std::mutex> guard(environment_lock());
  const auto value = read_variable(win::to_wide(name));
  if (!value) return std::nullopt;
  return win::to_utf8(*value);
}

void set_environment(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> guard(environment_lock());
  if (!valid_name(name)) {
    throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                            "cannot set " + name);
  }
  if (!::SetEnvironmentVariableW(win::to_wide(name).c_str(), win::to_wide(value).c_str())) {
    throw std::system_error(win::error_code_of(::GetLastError()), "cannot set " + name);
  }
}

void unset_environment(const std::string& name) {
  std::lock_guard<std::mutex> guard(environment_lock());
  if (!valid_name(name)) {
    throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                            "cannot unset " + name);
  }
  if (!::SetEnvironmentVariableW(win::to_wide(name).c_str(), nullptr) &&
      ::GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
    throw std::system_error(win::error_code_of(::GetLastError()), "cannot unset " + name);
  }
}

std::filesystem::path home_directory() {
  if (auto home = get_environment("USERPROFILE"); home && !home->empty()) {
    return path_from_utf8(*home);
  }
  const auto drive = get_environment("HOMEDRIVE");
  const auto path = get_environment("HOMEPATH");
  if (drive && path && !path->empty()) return path_from_utf8(*drive + *path);
  throw std::runtime_error("cannot find the home directory");
}

}  // namespace norta
