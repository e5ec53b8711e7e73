// The user's home directory and the process environment.
//
// Reads and writes of the environment go through one lock here, so a request thread reading a
// variable never races the window's thread setting it. Code that needs the environment uses these
// functions, never getenv/setenv directly. On Windows the twin of this file uses
// _wgetenv_s/_wputenv_s and USERPROFILE (UTF-16 converted to and from UTF-8).
//
//   set_environment("HIKOON_COOKIE_FILE", path.string());
//   std::optional<std::string> value = get_environment("HIKOON_COOKIE_FILE");
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace norta {

// The variable's value, or nullopt when it is unset.
std::optional<std::string> get_environment(const std::string& name);

// Sets the variable for this process. Throws std::system_error on failure (for example a name
// holding "="); the failure text names the variable but never the value.
void set_environment(const std::string& name, const std::string& value);

// Removes the variable from this process's environment (mainly for tests).
void unset_environment(const std::string& name);

// HOME when set and not empty, else the account's home directory from the password database.
// Throws std::runtime_error when neither is known.
std::filesystem::path home_directory();

}  // namespace norta
