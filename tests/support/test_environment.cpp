/*
 * Records a variable's value before its first change and puts the recorded values back on
 * destruction.
 */
#include "support/test_environment.h"

#include <algorithm>

#include "platform/user_paths.h"

namespace norta::test {

ScopedEnvironment::~ScopedEnvironment() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    // The try block sits inside the loop so that one failed restore does not stop the remaining
    // ones.
    try {
      // No recorded value means the variable was not set, so it is removed rather than set to an
      // empty string.
      if (it->second) {
        set_environment(it->first, *it->second);
      } else {
        unset_environment(it->first);
      }
    } catch (...) {
      // A destructor must not throw; the next test sets what it needs.
    }
  }
}

void ScopedEnvironment::save(const std::string& name) {
  const bool known = std::any_of(saved_.begin(), saved_.end(),
                                 [&name](const auto& entry) { return entry.first == name; });
  // The first value seen is the one kept: after set("X", "1") and set("X", "2") the second save
  // adds nothing, so the destructor restores what X held before both.
  if (!known) saved_.emplace_back(name, get_environment(name));
}

void ScopedEnvironment::set(const std::string& name, const std::string& value) {
  save(name);
  set_environment(name, value);
}

void ScopedEnvironment::unset(const std::string& name) {
  save(name);
  unset_environment(name);
}

}  // namespace norta::test
