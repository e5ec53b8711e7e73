// Private temporary folders: one per draft request, for the files the workflow writes before it
// uploads them.
//
// The folder is created in the system's temporary location (TMPDIR on POSIX, GetTempPathW on
// Windows), accessible only to the current user (mode 0700; on Windows a protected DACL whose one
// entry grants the current user full control, inherited by what is created inside), named
// `prefix` followed by a random suffix that makes it new.
//
//   TempFolder folder = TempFolder::create("norta-hikoon-");
//   write(folder.path() / "a.wav");
//   // the destructor removes the folder and everything in it, ignoring errors
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace norta {

class TempFolder {
 public:
  // Throws std::filesystem::filesystem_error with the system's description when it cannot be made.
  static TempFolder create(std::string_view prefix);

  TempFolder() = default;
  ~TempFolder() { remove(); }
  TempFolder(TempFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempFolder& operator=(TempFolder&& other) noexcept {
    if (this != &other) {
      remove();
      path_ = std::move(other.path_);
      other.path_.clear();
    }
    return *this;
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Removes the folder with everything in it now, ignoring errors; afterwards path() is empty.
  void remove() noexcept;

 private:
  explicit TempFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// Removes, with everything in them, the folders in the system's temporary location whose names
// start with `prefix` and that only the current user can reach (its own private folders, never a
// link or another user's folder). For the program's start, when no running copy of it can own
// one of them (see InstanceLock): a crash or power loss leaves such folders behind. Errors skip
// the folder. Returns how many were removed.
std::size_t remove_stale_temp_folders(std::string_view prefix);

}  // namespace norta
