// The table of asynchronous draft jobs: request id → the job's current body ({"status":
// "processing"}, the success entry or the error entry), with the latest progress of each job.
//
// Entries are replaced whole, never changed in place, and handed out as shared immutable values,
// so a reader may serialise one outside the lock. The lock is held only for one read or write,
// never during draft work or while answering. Entries stay for the life of the process. The
// draft runs in progress and their folders are DraftRuns' (service/draft_runs.h).
//
//   jobs.set("r1", processing_entry());
//   jobs.set_progress("r1", {{"phase", "upload"}, …});
//   if (auto entry = jobs.find("r1")) respond(200, *entry);
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/json.h"

namespace norta {

class DraftJobs {
 public:
  using Entry = std::shared_ptr<const Json>;

  DraftJobs() = default;
  DraftJobs(const DraftJobs&) = delete;
  DraftJobs& operator=(const DraftJobs&) = delete;

  // Sets the entry of `id`, replacing any earlier one.
  void set(const std::string& id, Json entry);
  // The same with an entry built beforehand: once `id` has an entry this allocates nothing, so a
  // job whose outcome cannot be built (no memory left) can still record the one it prepared.
  void set(const std::string& id, Entry entry);
  // The entry of `id`, or nullptr when the id was never used. A processing entry carries the
  // latest progress of its job as a last member, "progress".
  Entry find(std::string_view id) const;

  // Records how far the job of `id` has got (shown while its entry is processing); the next set()
  // of `id` drops it.
  void set_progress(const std::string& id, Json progress);

 private:
  mutable std::mutex jobs_lock_;
  std::map<std::string, Entry, std::less<>> jobs_;
  std::map<std::string, Entry, std::less<>> progress_;
};

}  // namespace norta
