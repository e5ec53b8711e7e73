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

}  // namespace norta
