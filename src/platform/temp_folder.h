// Private temporary folders: one per draft request, for the files the workflow writes before it
// uploads them.
//
// The folder is created in the system's temporary location (TMPDIR on POSIX, GetTempPathW on
// Windows), accessible only to the current user (mode 0700; on Windows a protected DACL whose one
// entry grants the current user full control, inherited by what is created inside), named
// `prefix` followed by a random suffix that makes it new. While the TempFolder lives, this process
// holds the folder's in-use lock (POSIX: an flock on the folder; Windows: a named mutex made
// from the user and the folder's name; it goes with the process, however it ends, and nothing is
// added inside): remove_stale_temp_folders in another copy of the program, in any session of the
// user, leaves such a folder alone.
// Removal never follows a link or junction inside the folder (remove_own_folder).
//
//   TempFolder folder = TempFolder::create("norta-hikoon-");
//   write(folder.path() / "a.wav");
//   folder.remove();  // throws when the files cannot be removed
//
// One thread at a time. The destructor removes a folder that remove() was not called for, once
// and ignoring errors (it runs while a failure is already on its way).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>
#include <utility>

namespace norta {

class TempFolder {
 public:
  // One attempt at removing a folder and everything in it, reporting through `error` as
  // std::filesystem::remove_all does (tests put a folder that stays in its place).
  using RemoveAttempt = std::function<void(const std::filesystem::path&, std::error_code&)>;

  // Attempts of remove(): the first at once, then after each of these pauses. A file that a virus
  // scanner or an indexer holds open on Windows keeps its folder for a moment.
  static constexpr std::chrono::milliseconds REMOVE_RETRY_PAUSES[] = {
      std::chrono::milliseconds(20),  std::chrono::milliseconds(50),
      std::chrono::milliseconds(100), std::chrono::milliseconds(200),
      std::chrono::milliseconds(300), std::chrono::milliseconds(400)};

  // Throws std::filesystem::filesystem_error with the system's description when it cannot be made.
  static TempFolder create(std::string_view prefix);

  TempFolder() = default;
  ~TempFolder() { discard(); }
  TempFolder(TempFolder&& other) noexcept
      : path_(std::move(other.path_)), in_use_(std::exchange(other.in_use_, -1)) {
    other.path_.clear();
  }
  TempFolder& operator=(TempFolder&& other) noexcept {
    if (this != &other) {
      discard();
      path_ = std::move(other.path_);
      in_use_ = std::exchange(other.in_use_, -1);
      other.path_.clear();
    }
    return *this;
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Lets go of the in-use lock, then removes the folder with everything in it, retrying after the
  // pauses above while it stays.
  // Afterwards path() is empty. Throws std::filesystem::filesystem_error with the system's
  // description of the last attempt's failure when files are still left in it; a folder left
  // with no file in it (only its empty folders) is no failure, since nothing of the user's stays.
  // `attempt` is remove_own_folder when empty.
  void remove(const RemoveAttempt& attempt = {});

  // Removes the folder now, once, ignoring errors; afterwards path() is empty.
  void discard() noexcept;

  // Lets go of the folder as a crash would: the lock goes, the folder and what it holds stay for
  // the clean-up at a later start. Returns its path; afterwards path() is empty.
  std::filesystem::path leave_behind() noexcept;

 private:
  TempFolder(std::filesystem::path path, std::intptr_t in_use)
      : path_(std::move(path)), in_use_(in_use) {}
  void release_in_use() noexcept;

  std::filesystem::path path_;
  std::intptr_t in_use_ = -1;  // the in-use lock: a descriptor on POSIX, a HANDLE on Windows
};

// Removes, with everything in them, the folders in the system's temporary location whose names
// start with `prefix`, that the current user owns and only the current user can reach (its own
// private folders, never a link, junction or another user's folder), and whose in-use lock no
// process holds: a crash or power loss leaves such folders behind, while a folder of a copy of
// the program that still runs, in this session or another, is left alone. Links and junctions
// inside are removed, never followed. Errors skip the folder. Returns how many were removed.
std::size_t remove_stale_temp_folders(std::string_view prefix);

}  // namespace norta
