#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>
#include <utility>

namespace norta {
namespace {

[[noreturn]] void throw_errno(const std::string& what, const std::filesystem::path& path,
                              int error) {
  throw std::filesystem::filesystem_error(what, path,
                                          std::error_code(error, std::generic_category()));
}

// Closes the descriptor and removes the temporary file unless released.
class TempFile {
 public:
  TempFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!released_) ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  // Closes the descriptor, reporting the error a delayed write may surface here.
  int close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result;
  }
  void release() { released_ = true; }

 private:
  int fd_;
  std::filesystem::path path_;
  bool released_ = false;
};

}  // namespace

void replace_file_atomically(const std::filesystem::path& path, std::string_view content,
                             const ReplacePause& /*pause: a rename over an open file succeeds*/) {
  const std::filesystem::path folder =
      path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::filesystem::create_directories(folder);

  // Built by appending: GCC 12 at -O3 reports a false -Wrestrict on `"." + std::string`.
  std::string temp_name = ".";
  temp_name += path.filename().native();
  temp_name += ".tmp-XXXXXX";
  std::string pattern = (folder / temp_name).native();
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);  // created with mode 0600
  if (fd < 0) throw_errno("cannot create temporary file", path, errno);
  TempFile temp(fd, pattern);

  // mkostemp already gives 0600; this only guards against an unusual umask. A failure to set the
  // rights is ignored.
  (void)::fchmod(temp.fd(), S_IRUSR | S_IWUSR);

  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(temp.fd(), content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("cannot write file", path, errno);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(temp.fd()) != 0) throw_errno("cannot write file", path, errno);
  if (temp.close() != 0) throw_errno("cannot write file", path, errno);
  if (::rename(temp.path().c_str(), path.c_str()) != 0) {
    throw_errno("cannot replace file", path, errno);
  }
  temp.release();
}

std::string read_file_bytes(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_errno("cannot open file", path, errno);
  std::string bytes;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      throw_errno("cannot read file", path, error);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

FileReader::FileReader(const std::filesystem::path& path) : path_(path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_errno("cannot open file", path, errno);
  handle_ = fd;
}

void FileReader::close() noexcept {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

void FileReader::seek(std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    throw_errno("cannot seek in file", path_, EINVAL);
  }
  if (::lseek(static_cast<int>(handle_), static_cast<off_t>(offset), SEEK_SET) < 0) {
    throw_errno("cannot seek in file", path_, errno);
  }
}

std::size_t FileReader::read(void* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(handle_), buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw_errno("cannot read file", path_, errno);
  }
}

FileWriter::FileWriter(const std::filesystem::path& path) : path_(path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) throw_errno("cannot create file", path, errno);
  handle_ = fd;
}

FileWriter::~FileWriter() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

void FileWriter::write(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  std::size_t written = 0;
  while (written < size) {
    const ssize_t n = ::write(static_cast<int>(handle_), bytes + written, size - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("cannot write file", path_, errno);
    }
    written += static_cast<std::size_t>(n);
  }
}

void FileWriter::close() {
  const int fd = static_cast<int>(std::exchange(handle_, -1));
  if (fd >= 0 && ::close(fd) != 0) throw_errno("cannot write file", path_, errno);
}

}  // namespace norta
