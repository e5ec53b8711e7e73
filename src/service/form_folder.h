// Where the release form's files go as the body arrives: each file part becomes a file in the
// request's folder ("form-1", "form-2", … in arrival order), its MD5 and the MD5 of each storage
// part computed while its bytes are written, so that the upload neither copies nor reads it to
// hash it.
//
// The part digests are for slices of `part_size` bytes (storage_part_size of a file larger than
// the multipart threshold: the upload options' part size, which the 1 GiB form limit never makes
// it raise). Both digests are made on the calling thread, side by side (StreamDigests); writing
// runs on a worker thread of the sink's own, a few blocks behind.
//
//   FolderFormSink sink(tmp.path(), storage_part_size_for_forms(options));
//   MultipartParser parser(boundary, sink);  // calls file_begun, file_bytes, file_ended
//   ...
//   sink.discard();  // on failure: every file written goes at once
//
// One thread at a time (the worker is the sink's own business).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/hashing.h"
#include "service/multipart_parser.h"

namespace norta {

class FolderFormSink final : public FormPartSink {
 public:
  // Told the bytes written to disk as they go (the disk budget's count); may be empty.
  using WrittenHook = std::function<void(std::uint64_t bytes)>;

  FolderFormSink(std::filesystem::path folder, std::uint64_t part_size, WrittenHook written = {});
  ~FolderFormSink() override;
  FolderFormSink(const FolderFormSink&) = delete;
  FolderFormSink& operator=(const FolderFormSink&) = delete;

  void file_begun(std::string_view field_name, std::string_view file_name) override;
  void file_bytes(std::string_view bytes) override;
  FormFile file_ended() override;
  void file_dropped() override;

  // Removes every file this sink wrote (errors ignored), for a form that failed.
  void discard() noexcept;

 private:
  struct Block {
    std::string bytes;
    bool last = false;  // the file's end: close it
  };

  void submit(bool last);
  void wait_for_worker();
  void work();
  void stop_worker() noexcept;

  std::filesystem::path folder_;
  std::uint64_t part_size_;
  WrittenHook written_;
  std::size_t count_ = 0;
  std::vector<std::filesystem::path> written_paths_;

  // The file in hand (calling thread).
  FormFile file_;
  std::optional<StreamDigests> digests_;
  std::string staging_;

  // Shared with the worker.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Block> queue_;
  std::vector<std::string> spare_;
  bool busy_ = false;
  bool stopping_ = false;
  std::exception_ptr worker_failure_;
  std::optional<FileWriter> writer_;  // the worker's while a file is open
  std::thread worker_;                // started with the first file
};

}  // namespace norta
