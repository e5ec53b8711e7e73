#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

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

void replace_file_atomically(const std::filesystem::path& path, std::string_view content) {
  const std::filesystem::path folder =
      path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::filesystem::create_directories(folder);

  std::string pattern = (folder / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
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

FileDigests write_file_hashing(const std::filesystem::path& path, std::string_view bytes,
                               std::uint64_t part_size) {
  FileDigests digests;
  digests.part_size = part_size;
  // The part digests are computed on a second thread over the same bytes while this one writes
  // and hashes the whole content: the two passes over memory then cost the time of one.
  std::thread parts_thread;
  if (part_size > 0) {
    digests.parts.resize(bytes.empty() ? 0 : (bytes.size() - 1) / part_size + 1);
    parts_thread = std::thread([&digests, bytes, part_size] {
      for (std::size_t i = 0; i < digests.parts.size(); ++i) {
        digests.parts[i] = md5(bytes.substr(i * part_size, part_size));
      }
    });
  }
  struct JoinOnExit {
    std::thread& thread;
    ~JoinOnExit() {
      if (thread.joinable()) thread.join();
    }
  } join_parts{parts_thread};

  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) throw_errno("cannot create file", path, errno);
  struct CloseOnExit {
    int fd;
    ~CloseOnExit() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};
  Md5 content;
  constexpr std::size_t BLOCK = std::size_t{1} << 20;
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t block = std::min(BLOCK, bytes.size() - at);
    content.update(bytes.data() + at, block);
    std::size_t written = 0;
    while (written < block) {
      const ssize_t n = ::write(fd, bytes.data() + at + written, block - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw_errno("cannot write file", path, errno);
      }
      written += static_cast<std::size_t>(n);
    }
    at += block;
  }
  closer.fd = -1;
  if (::close(fd) != 0) throw_errno("cannot write file", path, errno);
  digests.content = content.finish();
  if (parts_thread.joinable()) parts_thread.join();
  return digests;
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

}  // namespace norta
