// Questions about files that tests and checks ask of the system, where the answer is OS-specific.
//
//   EXPECT_TRUE(only_current_user_can_access(folder.path()));
//   if (ScopedFileSizeLimit::supported()) { ScopedFileSizeLimit limit(4); /* writes now fail */ }
//   ScopedOpenFile held(path);  // as a virus scanner holds it
//   allow_everyone_to_read(file);  // only_current_user_can_access(file) is now false
#pragma once

#include <cstdint>
#include <filesystem>

namespace norta {

// True when nobody but the current user may access the file or folder: on POSIX the current user
// owns it and its mode grants nothing to group and others (0600/0700); on Windows the current
// user owns it (the owner SID of its security descriptor) and every entry that allows access in
// its DACL names the current user or LocalSystem (the operating system).
bool only_current_user_can_access(const std::filesystem::path& path);

// True when `path` is a folder itself: not a symbolic link, junction or other reparse point that
// leads to one, and not a file. Never throws.
bool is_plain_folder(const std::filesystem::path& path);
// For tests of the check above: lets every user read the file or folder (POSIX: adds read for
// group and others, so a 0600 file becomes 0644; Windows: adds an entry allowing Everyone,
// S-1-1-0, to read). Throws std::filesystem::filesystem_error with the system's description.
void allow_everyone_to_read(const std::filesystem::path& path);

// For tests of failed writes: while alive, this process cannot grow a file beyond `bytes`
// (RLIMIT_FSIZE, with SIGXFSZ ignored, on POSIX). Windows has no such limit: supported() is false.
class ScopedFileSizeLimit {
 public:
  static bool supported();
  explicit ScopedFileSizeLimit(std::uint64_t bytes);
  ~ScopedFileSizeLimit();
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

 private:
  std::uint64_t saved_soft_ = 0;
  void (*saved_handler_)(int) = nullptr;
};

// For tests of a file that another program holds open, as an antivirus scan or a backup agent
// does: opened for reading, sharing reading only (on POSIX a plain read-only descriptor, which
// blocks nothing). release() closes it early; the destructor closes it otherwise.
class ScopedOpenFile {
 public:
  // Whether a file held so can be neither replaced nor removed, nor its folder (true on Windows).
  static bool blocks_replacement_and_removal();
  explicit ScopedOpenFile(const std::filesystem::path& path);
  ~ScopedOpenFile();
  ScopedOpenFile(const ScopedOpenFile&) = delete;
  ScopedOpenFile& operator=(const ScopedOpenFile&) = delete;
  void release() noexcept;

 private:
  std::intptr_t handle_ = -1;  // a descriptor on POSIX, a HANDLE on Windows
};

}  // namespace norta
