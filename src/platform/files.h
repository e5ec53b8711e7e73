// Whole-file reads, atomic whole-file replacement, reads of a byte range, and the one way paths
// and UTF-8 text convert into each other.
//
// replace_file_atomically writes a temporary file in the target's own folder and renames it over
// the target, so a concurrent reader sees the old content or the new, never a part of either. The
// new file is owner-only (0600 on POSIX; on Windows a protected DACL granting only the current
// user, and the rename is MoveFileExW(MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)).
//
// Failures throw std::filesystem::filesystem_error carrying the system's own description and the
// path; the content never appears in a failure text.
//
//   replace_file_atomically(folder / "cookie.txt", text);
//   std::string bytes = read_file_bytes(folder / "cookie.txt");
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace norta {

// Paths cross every seam as UTF-8 text; these are the only conversions (never path.string(),
// whose narrow encoding is the system code page on Windows).
//
//   std::filesystem::path folder = path_from_utf8(*get_environment("APPDATA"));
//   set_environment("HIKOON_COOKIE_FILE", path_to_utf8(folder / "cookie.txt"));
inline std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}
inline std::string path_to_utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// What a replacement does between two attempts at a rename the system refused for a moment (on
// Windows, while another program holds the target open without sharing deletion; POSIX renames
// never wait). Empty: it sleeps 50 ms. Tests pass their own to act on a refused attempt.
using ReplacePause = std::function<void()>;

// Creates missing parent folders, then replaces the file's whole content with `content`. On
// failure the previous file is left as it was and no temporary file remains. On Windows a refused
// rename is tried again up to 20 times, after `pause` each time, before the failure is reported.
void replace_file_atomically(const std::filesystem::path& path, std::string_view content,
                             const ReplacePause& pause = {});

// Removes the temporary files that replace_file_atomically leaves beside `path` when the process
// ends between writing one and renaming it: "." + the file's name + ".tmp-" + six or eight ASCII
// letters and digits, plain files (never links or folders) that only the current user can
// access. For the program's start, when no running copy can be writing one (see InstanceLock).
// Errors skip the file. Returns how many were removed.
std::size_t remove_stale_replacement_files(const std::filesystem::path& path);

// Reads the whole file as bytes.
std::string read_file_bytes(const std::filesystem::path& path);

// Writes `bytes` to `path`, created owner-only (or truncated). Throws with the system's
// description.
void write_file_bytes(const std::filesystem::path& path, std::string_view bytes);

// A file opened for reading, read in blocks from a position; one thread at a time.
//
//   FileReader file(path);
//   file.seek(offset);
//   std::size_t got = file.read(block, sizeof block);  // 0 at the end of the file
class FileReader {
 public:
  // Throws std::filesystem::filesystem_error with the system's description and the path.
  explicit FileReader(const std::filesystem::path& path);
  ~FileReader();
  FileReader(FileReader&& other) noexcept;
  FileReader& operator=(FileReader&& other) noexcept;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  const std::filesystem::path& path() const { return path_; }
  void seek(std::uint64_t offset);
  // Up to `size` bytes; 0 only at the end of the file.
  std::size_t read(void* buffer, std::size_t size);

 private:
  void close() noexcept;

  std::filesystem::path path_;
  std::intptr_t handle_ = -1;  // a descriptor on POSIX, a HANDLE on Windows
};

// A file created (or truncated) for writing, owner-only; one thread at a time. close() reports
// the errors a delayed write may surface; the destructor closes without reporting.
//
//   FileWriter file(path);
//   file.write(bytes.data(), bytes.size());
//   file.close();
class FileWriter {
 public:
  // Throws std::filesystem::filesystem_error with the system's description and the path.
  explicit FileWriter(const std::filesystem::path& path);
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  void write(const void* data, std::size_t size);
  void close();

 private:
  std::filesystem::path path_;
  std::intptr_t handle_ = -1;  // a descriptor on POSIX, a HANDLE on Windows
};

}  // namespace norta
