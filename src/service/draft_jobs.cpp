#include "service/draft_jobs.h"

#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/folder_removal.h"

namespace norta {

void DraftJobs::set(const std::string& id, Json entry) {
  set(id, std::make_shared<const Json>(std::move(entry)));
}

void DraftJobs::set(const std::string& id, Entry entry) {
  std::lock_guard lock(_jobs_lock);
  _draft_jobs.insert_or_assign(id, std::move(entry));
  // Erasing allocates nothing, so a prepared entry can still be recorded with no memory left.
  if (const auto it = _job_progress.find(id); it != _job_progress.end()) _job_progress.erase(it);
}

DraftJobs::Entry DraftJobs::find(std::string_view id) const {
  Entry entry;
  Entry progress;
  {
    std::lock_guard lock(_jobs_lock);
    const auto it = _draft_jobs.find(id);
    if (it == _draft_jobs.end()) return nullptr;
    entry = it->second;
    if (const auto at = _job_progress.find(id); at != _job_progress.end()) progress = at->second;
  }
  const Json* status = entry->is_object() ? find_member(*entry, "status") : nullptr;
  if (!progress || status == nullptr || *status != "processing") return entry;
  auto shown = std::make_shared<Json>(*entry);
  (*shown)["progress"] = *progress;
  return shown;
}

void DraftJobs::set_progress(const std::string& id, Json progress) {
  auto value = std::make_shared<const Json>(std::move(progress));
  std::lock_guard lock(_jobs_lock);
  _job_progress.insert_or_assign(id, std::move(value));
}

DraftJobs::Run DraftJobs::begin_run(std::filesystem::path folder) {
  std::lock_guard lock(_jobs_lock);
  if (_ending) throw std::runtime_error("连接器正在退出");
  const std::uint64_t id = ++_next_run;
  _runs.emplace(id, std::move(folder));
  return Run(this, id);
}

std::size_t DraftJobs::running() const {
  std::lock_guard lock(_jobs_lock);
  return _runs.size();
}

void DraftJobs::end_all_runs() noexcept {
  try {
    std::vector<std::filesystem::path> folders;
    {
      std::lock_guard lock(_jobs_lock);
      _ending = true;
      for (const auto& [id, folder] : _runs) folders.push_back(folder);
    }
    for (const auto& folder : folders) {
      std::error_code ignored;
      remove_own_folder(folder, ignored);
    }
  } catch (...) {
    // Out of memory while ending: what is left goes at the next start.
  }
}

DraftJobs::Run& DraftJobs::Run::operator=(Run&& other) noexcept {
  if (this != &other) {
    end();
    jobs_ = other.jobs_;
    id_ = other.id_;
    other.jobs_ = nullptr;
  }
  return *this;
}

void DraftJobs::Run::end() noexcept {
  if (jobs_ == nullptr) return;
  std::lock_guard lock(jobs_->_jobs_lock);
  jobs_->_runs.erase(id_);
  jobs_ = nullptr;
}

}  // namespace norta
