#include "service/draft_jobs.h"

#include <utility>

namespace norta {

void DraftJobs::set(const std::string& id, Json entry) {
  auto value = std::make_shared<const Json>(std::move(entry));
  std::lock_guard lock(_jobs_lock);
  _draft_jobs.insert_or_assign(id, std::move(value));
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

}  // namespace norta
