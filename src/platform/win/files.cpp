#include <windows.h>

#include <limits>
#include <optional>
#include <random>
#include <utility>

#include "platform/files.h"
#include "platform/win/win_support.h"

namespace norta {
namespace {

using win::Handle;
using win::throw_filesystem_error;

// Reading a folder fails with "access denied" on Windows; report it as POSIX does.
[[noreturn]] void throw_open_failure(const std::filesystem::path& path, DWORD error) {
  if (error == ERROR_ACCESS_DENIED) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      throw std::filesystem::filesystem_error("cannot open file", path,
                                              std::make_error_code(std::errc::is_a_directory));
    }
  }
  throw_filesystem_error("cannot open file", path, error);
}

Handle open_for_reading(const std::filesystem::path& path) {
  Handle file(::CreateFileW(
      path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file.valid()) throw_open_failure(path, ::GetLastError());
  return file;
}

std::size_t read_some(HANDLE file, const std::filesystem::path& path, void* buffer,
                      std::size_t size) {
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  DWORD got = 0;
  if (!::ReadFile(file, buffer, want, &got, nullptr)) {
    throw_filesystem_error("cannot read file", path, ::GetLastError());
  }
  return got;
}

// Removes the temporary file unless released.
class TempFile {
 public:
  explicit TempFile(std::filesystem::path path) : path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    handle.reset();
    if (!released_) ::DeleteFileW(path_.c_str());
  }
  const std::filesystem::path& path() const { return path_; }
  void release() { released_ = true; }

  Handle handle;

 private:
  std::filesystem::path path_;
  bool released_ = false;
};

std::wstring random_suffix() {
  static thread_local std::mt19937_64 random(std::random_device{}() ^
                                             static_cast<std::uint64_t>(::GetTickCount64()));
  static constexpr wchar_t DIGITS[] = L"0123456789abcdefghijklmnopqrstuvwxyz";
  std::wstring suffix;
  for (int i = 0; i < 8; ++i) suffix += DIGITS[random() % 36];
  return suffix;
}

bool is_folder(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// An antivirus scan, a backup agent or another program reading the target may hold it open
// without sharing deletion for a moment; the rename then answers sharing violation or access
// denied. It is tried again for about a second (REPLACE_ATTEMPTS with the default pause) before
// the failure is reported. A folder in the
// target's place is no passing state and fails at once.
constexpr int REPLACE_ATTEMPTS = 21;
constexpr DWORD REPLACE_PAUSE_MS = 50;

void replace_with(const std::filesystem::path& source, const std::filesystem::path& target,
                  const ReplacePause& pause) {
  for (int attempt = 1;; ++attempt) {
    if (::MoveFileExW(source.c_str(), target.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return;
    }
    const DWORD error = ::GetLastError();
    const bool passing = error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
                         error == ERROR_LOCK_VIOLATION;
    if (!passing || attempt == REPLACE_ATTEMPTS || is_folder(target)) {
      throw_filesystem_error("cannot replace file", target, error);
    }
    if (pause) {
      pause();
    } else {
      ::Sleep(REPLACE_PAUSE_MS);
    }
  }
}

}  // namespace

void replace_file_atomically(const std::filesystem::path& path, std::string_view content,
                             const ReplacePause& pause) {
  const std::filesystem::path folder =
      path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::filesystem::create_directories(folder);

  win::OwnerOnlySecurity security;
  std::optional<TempFile> temp;
  for (int attempt = 0; attempt < 16 && !temp; ++attempt) {
    const std::filesystem::path candidate =
        folder / (L"." + path.filename().native() + L".tmp-" + random_suffix());
    Handle handle(::CreateFileW(candidate.c_str(), GENERIC_WRITE, 0, security.attributes(),
                                CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (handle.valid()) {
      temp.emplace(candidate);
      temp->handle = std::move(handle);
    } else if (::GetLastError() != ERROR_FILE_EXISTS) {
      throw_filesystem_error("cannot create temporary file", path, ::GetLastError());
    }
  }
  if (!temp) throw_filesystem_error("cannot create temporary file", path, ERROR_FILE_EXISTS);

  std::size_t written = 0;
  while (written < content.size()) {
    const DWORD want =
        static_cast<DWORD>(std::min<std::size_t>(content.size() - written, 1u << 30));
    DWORD done = 0;
    if (!::WriteFile(temp->handle.get(), content.data() + written, want, &done, nullptr)) {
      throw_filesystem_error("cannot write file", path, ::GetLastError());
    }
    written += done;
  }
  if (!::FlushFileBuffers(temp->handle.get())) {
    throw_filesystem_error("cannot write file", path, ::GetLastError());
  }
  temp->handle.reset();
  replace_with(temp->path(), path, pause);
  temp->release();
}

std::string read_file_bytes(const std::filesystem::path& path) {
  const Handle file = open_for_reading(path);
  std::string bytes;
  char buffer[8192];
  while (const std::size_t n = read_some(file.get(), path, buffer, sizeof buffer)) {
    bytes.append(buffer, n);
  }
  return bytes;
}

FileReader::FileReader(const std::filesystem::path& path) : path_(path) {
  handle_ = reinterpret_cast<std::intptr_t>(open_for_reading(path).release());
}

void FileReader::close() noexcept {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

void FileReader::seek(std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<LONGLONG>::max())) {
    throw_filesystem_error("cannot seek in file", path_, ERROR_INVALID_PARAMETER);
  }
  LARGE_INTEGER distance{};
  distance.QuadPart = static_cast<LONGLONG>(offset);
  if (!::SetFilePointerEx(reinterpret_cast<HANDLE>(handle_), distance, nullptr, FILE_BEGIN)) {
    throw_filesystem_error("cannot seek in file", path_, ::GetLastError());
  }
}

std::size_t FileReader::read(void* buffer, std::size_t size) {
  return read_some(reinterpret_cast<HANDLE>(handle_), path_, buffer, size);
}

FileWriter::FileWriter(const std::filesystem::path& path) : path_(path) {
  win::OwnerOnlySecurity security;
  Handle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, security.attributes(), CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) throw_filesystem_error("cannot create file", path, ::GetLastError());
  handle_ = reinterpret_cast<std::intptr_t>(file.release());
}

FileWriter::~FileWriter() {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

void FileWriter::write(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  std::size_t written = 0;
  while (written < size) {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size - written, 1u << 30));
    DWORD done = 0;
    if (!::WriteFile(reinterpret_cast<HANDLE>(handle_), bytes + written, want, &done, nullptr)) {
      throw_filesystem_error("cannot write file", path_, ::GetLastError());
    }
    written += done;
  }
}

void FileWriter::close() {
  const HANDLE handle = reinterpret_cast<HANDLE>(std::exchange(handle_, -1));
  if (handle == reinterpret_cast<HANDLE>(-1)) return;
  if (!::CloseHandle(handle)) throw_filesystem_error("cannot write file", path_, ::GetLastError());
}

}  // namespace norta
