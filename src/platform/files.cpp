// The portable half of files.h: writing a file while hashing it, over the per-OS FileWriter.
#include "platform/files.h"

#include <algorithm>
#include <thread>

namespace norta {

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

  FileWriter file(path);
  Md5 content;
  constexpr std::size_t BLOCK = std::size_t{1} << 20;
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t block = std::min(BLOCK, bytes.size() - at);
    content.update(bytes.data() + at, block);
    file.write(bytes.data() + at, block);
    at += block;
  }
  file.close();
  digests.content = content.finish();
  if (parts_thread.joinable()) parts_thread.join();
  return digests;
}

}  // namespace norta
