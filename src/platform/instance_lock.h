// Tells the copies of the program that one user runs apart, in every session of that user (a
// second terminal or desktop login, su, cron, a second Remote Desktop session): whether another
// copy ran when this one started, and to every later copy that this one runs.
//
// Windows: a named mutex "Global\<name>-<user SID>" (the global namespace spans the sessions;
// any user may create a mutex there, only file mappings and symbolic links need a privilege),
// created with the current user as owner and a DACL granting only the current user; a mutex of
// that name owned by anybody else is refused. POSIX: an flock(2) on "<name>.lock" in ".cache" of
// the user's home directory as the password database names it (never from the environment,
// which differs between sessions), else on "/tmp/<name>-<uid>.lock"; the file must be a regular
// file owned by the user that nobody else may write, never a link. Every copy holds it shared
// for its life, and the first holds it exclusively while `when_started_alone` runs. The system
// drops the lock with the process, however it ends.
//
// The lock is only advice: request folders carry their own in-use lock (TempFolder), so a copy
// that wrongly believes it started alone still leaves the folders of running copies alone.
//
//   InstanceLock lock("norta-connector-instance", [] { remove_stale_temp_folders(prefix); });
//   if (!lock.started_alone()) { /* another copy runs */ }
//
// Keep the object alive for the life of the process.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace norta {

class InstanceLock {
 public:
  // Takes the lock. When no other copy of this user holds it, runs `when_started_alone` before
  // any other copy can tell it runs, and started_alone() is true. Throws std::system_error when
  // the system refuses (std::runtime_error when the lock belongs to another user).
  InstanceLock(std::string_view name, const std::function<void()>& when_started_alone);
  ~InstanceLock();
  InstanceLock(InstanceLock&& other) noexcept
      : handle_(std::exchange(other.handle_, nullptr)), started_alone_(other.started_alone_) {}
  InstanceLock& operator=(InstanceLock&&) = delete;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // True when no other copy held the lock when this one took it.
  bool started_alone() const { return started_alone_; }

  // Where the lock of `name` lives for the current user, as UTF-8: the lock file's path (POSIX)
  // or the mutex's name (Windows). The same in every session of the user.
  static std::string place(std::string_view name);

 private:
  void* handle_ = nullptr;  // Windows: the mutex; POSIX: the file descriptor, stored + 1
  bool started_alone_ = false;
};

}  // namespace norta
