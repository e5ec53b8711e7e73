// Test helpers for the process environment: variables set for a test's lifetime and put back
// afterwards (through the platform's environment seam, so they work on every system).
//
//   ScopedEnvironment environment;
//   environment.set("HIKOON_COOKIE_FILE", path_to_utf8(folder / "cookie"));
//   environment.unset("APPDATA");
//   // the destructor restores both variables as they were
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace norta::test {

class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);
  // Remembers the variable's value so the destructor restores it (set and unset do this too).
  void save(const std::string& name);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace norta::test
