#include "service/draft_jobs.h"

#include <utility>

namespace norta {

void DraftJobs::set(const std::string& id, Json entry) {
  set(id, std::make_shared<const Json>(std::move(entry)));
}

void DraftJobs::set(const std::string& id, Entry entry) {
  std::lock_guard lock(jobs_lock_);
  jobs_.insert_or_assign(id, std::move(entry));
  // Erasing allocates nothing, so a prepared entry can still be recorded with no memory left.
  if (const auto it = progress_.find(id); it != progress_.end()) progress_.erase(it);
}

DraftJobs::Entry DraftJobs::find(std::string_view id) const {
  Entry entry;
  Entry progress;
  {
    std::lock_guard lock(jobs_lock_);
    const auto it = jobs_.find(id);
    if (it == jobs_.end()) return nullptr;
    entry = it->second;
    if (const auto at = progress_.find(id); at != progress_.end()) progress = at->second;
  }
  const Json* status = entry->is_object() ? find_member(*entry, "status") : nullptr;
  if (!progress || status == nullptr || *status != "processing") return entry;
  auto shown = std::make_shared<Json>(*entry);
  (*shown)["progress"] = *progress;
  return shown;
}

void DraftJobs::set_progress(const std::string& id, Json progress) {
  auto value = std::make_shared<const Json>(std::move(progress));
  std::lock_guard lock(jobs_lock_);
  progress_.insert_or_assign(id, std::move(value));
}

}  // namespace norta
