// The user's home directory and the process environment.
//
// Reads and writes of the environment go through one lock here, so a request thread reading a
// variable never races the window's thread setting it. Code that needs the environment uses these
// functions, never getenv/setenv directly. Names and values are UTF-8 on every system; on
// Windows they are the process environment of GetEnvironmentVariableW/SetEnvironmentVariableW
// (converted to and from UTF-16) and the home directory is USERPROFILE.
//
//   set_environment("HIKOON_COOKIE_FILE", path_to_utf8(path));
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

// The variable that names the home directory: "HOME" on POSIX, "USERPROFILE" on Windows.
#ifdef _WIN32
inline constexpr const char* HOME_VARIABLE = "USERPROFILE";
#else
inline constexpr const char* HOME_VARIABLE = "HOME";
#endif

// HOME when set and not empty, else the account's home directory from the password database
// (Windows: USERPROFILE, else the profile folder of the current user). Throws std::runtime_error
// when neither is known.
std::filesystem::path home_directory();

}  // namespace norta
