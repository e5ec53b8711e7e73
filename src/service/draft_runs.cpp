#include "service/draft_runs.h"

#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/folder_removal.h"

namespace norta {

DraftRuns::Run DraftRuns::begin_run(std::filesystem::path folder) {
  std::lock_guard lock(runs_lock_);
  if (ending_) throw std::runtime_error("连接器正在退出");
  const std::uint64_t id = ++next_run_;
  runs_.emplace(id, std::move(folder));
  return Run(this, id);
}

std::size_t DraftRuns::running() const {
  std::lock_guard lock(runs_lock_);
  return runs_.size();
}

void DraftRuns::end_runs_and_remove_folders() noexcept {
  try {
    std::vector<std::filesystem::path> folders;
    {
      std::lock_guard lock(runs_lock_);
      ending_ = true;
      for (const auto& [id, folder] : runs_) folders.push_back(folder);
    }
    for (const auto& folder : folders) {
      std::error_code ignored;
      remove_own_folder(folder, ignored);
    }
  } catch (...) {
    // Out of memory while ending: what is left goes at the next start.
  }
}

bool DraftRuns::wait_until_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(runs_lock_);
  return idle_.wait_for(lock, timeout, [this] { return runs_.empty(); });
}

DraftRuns::Run& DraftRuns::Run::operator=(Run&& other) noexcept {
  if (this != &other) {
    end();
    runs_ = other.runs_;
    id_ = other.id_;
    other.runs_ = nullptr;
  }
  return *this;
}

void DraftRuns::Run::end() noexcept {
  if (runs_ == nullptr) return;
  // Notified under the lock: a waiter that returns may destroy the runs at once.
  std::lock_guard lock(runs_->runs_lock_);
  runs_->runs_.erase(id_);
  runs_->idle_.notify_all();
  runs_ = nullptr;
}

}  // namespace norta
