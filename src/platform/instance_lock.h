// Tells the copies of the program that one user runs apart: which came first, and whether any
// other runs.
//
// Windows: a named mutex "Local\<name>-<user SID>" (Local\ is the user's logon session; the SID
// keeps apart another account started in the same session). POSIX: an flock(2) on
// "<name>.lock" in XDG_RUNTIME_DIR (the user's private runtime folder), else on
// "<name>-<uid>.lock" in the temporary location; every copy holds it shared for its life, and
// the first holds it exclusively while `when_first` runs. The system drops the lock with the
// process, however it ends.
//
//   InstanceLock lock("norta-hikoon-connector", [] { remove_stale_temp_folders(prefix); });
//   if (!lock.first()) { /* another copy runs */ }
//
// Keep the object alive for the life of the process.
#pragma once

#include <functional>
#include <string_view>
#include <utility>

namespace norta {

class InstanceLock {
 public:
  // Takes the lock. When no other copy of this user holds it, runs `when_first` before any other
  // copy can tell it runs, and first() is true. Throws std::system_error when the system refuses
  // (std::runtime_error when the lock file belongs to another user).
  InstanceLock(std::string_view name, const std::function<void()>& when_first);
  ~InstanceLock();
  InstanceLock(InstanceLock&& other) noexcept
      : handle_(std::exchange(other.handle_, nullptr)), first_(other.first_) {}
  InstanceLock& operator=(InstanceLock&&) = delete;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  bool first() const { return first_; }

 private:
  void* handle_ = nullptr;  // Windows: the mutex; POSIX: the file descriptor, stored + 1
  bool first_ = false;
};

}  // namespace norta
