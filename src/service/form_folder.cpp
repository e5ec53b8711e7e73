#include "service/form_folder.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace norta {
namespace {

// Bytes handed to the worker at a time, and how many may wait for it: the sink's memory is a few
// of these, whatever the file's size.
constexpr std::size_t STAGING_BYTES = 1 << 20;
constexpr std::size_t QUEUED_BLOCKS = 2;

}  // namespace

FolderFormSink::FolderFormSink(std::filesystem::path folder, std::uint64_t part_size,
                               WrittenHook written)
    : folder_(std::move(folder)), part_size_(part_size), written_(std::move(written)) {}

FolderFormSink::~FolderFormSink() { stop_worker(); }

void FolderFormSink::file_begun(std::string_view, std::string_view file_name) {
  if (!worker_.joinable()) worker_ = std::thread([this] { work(); });
  wait_for_worker();
  const std::filesystem::path path = folder_ / ("form-" + std::to_string(++count_));
  file_ = FormFile{std::string(file_name), path, 0, {}};
  written_paths_.push_back(path);
  writer_.emplace(path);  // the worker is idle: it takes the writer with the first block
  digests_.emplace(part_size_);
  staging_.clear();
}

void FolderFormSink::file_bytes(std::string_view bytes) {
  digests_->update(bytes);
  file_.size += bytes.size();
  if (staging_.capacity() < STAGING_BYTES) staging_.reserve(STAGING_BYTES);
  while (!bytes.empty()) {
    const std::size_t take = std::min(bytes.size(), STAGING_BYTES - staging_.size());
    staging_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (staging_.size() == STAGING_BYTES) submit(false);
  }
}

FormFile FolderFormSink::file_ended() {
  submit(true);
  wait_for_worker();
  {
    std::lock_guard lock(mutex_);
    if (worker_failure_) std::rethrow_exception(worker_failure_);
  }
  file_.digests = digests_->finish();
  digests_.reset();
  return std::move(file_);
}

void FolderFormSink::file_dropped() {
  wait_for_worker();
  digests_.reset();
  staging_.clear();
  writer_.reset();
  std::error_code ignored;
  std::filesystem::remove(file_.path, ignored);
  written_paths_.pop_back();
}

void FolderFormSink::discard() noexcept {
  stop_worker();
  writer_.reset();
  for (const std::filesystem::path& path : written_paths_) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
  written_paths_.clear();
}

void FolderFormSink::submit(bool last) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return queue_.size() < QUEUED_BLOCKS || worker_failure_; });
  if (worker_failure_) std::rethrow_exception(worker_failure_);
  queue_.push_back({std::exchange(staging_, {}), last});
  if (!spare_.empty()) {
    staging_ = std::move(spare_.back());
    spare_.pop_back();
  }
  changed_.notify_all();
}

void FolderFormSink::wait_for_worker() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return (queue_.empty() && !busy_) || !worker_.joinable(); });
}

void FolderFormSink::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    Block block = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    const bool failed = worker_failure_ != nullptr;
    lock.unlock();
    if (!failed) {
      try {
        writer_->write(block.bytes.data(), block.bytes.size());
        if (written_) written_(block.bytes.size());
        if (block.last) {
          writer_->close();
          writer_.reset();
        }
      } catch (...) {
        lock.lock();
        worker_failure_ = std::current_exception();
        lock.unlock();
      }
    }
    block.bytes.clear();
    lock.lock();
    busy_ = false;
    if (spare_.size() < QUEUED_BLOCKS) spare_.push_back(std::move(block.bytes));
    changed_.notify_all();
  }
}

void FolderFormSink::stop_worker() noexcept {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
    changed_.notify_all();
  }
  if (worker_.joinable()) worker_.join();
}

}  // namespace norta
