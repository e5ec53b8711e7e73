#include "service/draft_jobs.h"

#include <utility>

namespace norta {

void DraftJobs::set(const std::string& id, Json entry) {
  set(id, std::make_shared<const Json>(std::move(entry)));
}

void DraftJobs::set(const std::string& id, Entry entry) {
  std::lock_guard lock(_jobs_lock);
  _draft_jobs.insert_or_assign(id, std::move(entry));
}

DraftJobs::Entry DraftJobs::find(std::string_view id) const {
  std::lock_guard lock(_jobs_lock);
  const auto it = _draft_jobs.find(id);
  return it == _draft_jobs.end() ? nullptr : it->second;
}

}  // namespace norta
