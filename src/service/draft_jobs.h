// The table of asynchronous draft jobs: request id → the job's current body ({"status":
// "processing"}, the success entry or the error entry), and the draft runs in progress with the
// request folders they own.
//
// Entries are replaced whole, never changed in place, and handed out as shared immutable values,
// so a reader may serialise one outside the lock. The lock is held only for one read or write,
// never during draft work or while answering. Entries stay for the life of the process.
//
// Every draft run (a job, or a request answered on its own thread) holds a Run while it works, so
// that the window can ask before it ends the process over one, and remove their folders when the
// user ends it anyway.
//
//   jobs.set("r1", processing_entry());
//   jobs.set_progress("r1", {{"phase", "upload"}, …});
//   if (auto entry = jobs.find("r1")) respond(200, *entry);
//   DraftJobs::Run run = jobs.begin_run(folder.path());  // ends when destroyed
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/json.h"

namespace norta {

// The name of every request folder starts with this, followed by a random suffix.
inline constexpr std::string_view DRAFT_FOLDER_PREFIX = "norta-hikoon-";

class DraftJobs {
 public:
  using Entry = std::shared_ptr<const Json>;

  // A draft run in progress; it ends when destroyed (or moved from and destroyed).
  class Run {
   public:
    Run() = default;
    ~Run() { end(); }
    Run(Run&& other) noexcept : jobs_(other.jobs_), id_(other.id_) { other.jobs_ = nullptr; }
    Run& operator=(Run&& other) noexcept;
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

   private:
    friend class DraftJobs;
    Run(DraftJobs* jobs, std::uint64_t id) : jobs_(jobs), id_(id) {}
    void end() noexcept;
    DraftJobs* jobs_ = nullptr;
    std::uint64_t id_ = 0;
  };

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

  // Registers a draft run that owns the request folder `folder`. Throws std::runtime_error once
  // end_all_runs() has been called: the program is ending and starts no more drafts.
  Run begin_run(std::filesystem::path folder);
  // How many draft runs are in progress.
  std::size_t running() const;
  // The program is ending over the runs in progress: refuses new runs and removes the request
  // folders of those running with everything in them, never following a link inside (errors
  // ignored; what a file still in use keeps is left for the cleanup at the next start). The runs'
  // threads are not stopped.
  void end_all_runs() noexcept;
  // Records how far the job of `id` has got (shown while its entry is processing); the next set()
  // of `id` drops it.
  void set_progress(const std::string& id, Json progress);

 private:
  mutable std::mutex _jobs_lock;
  std::map<std::string, Entry, std::less<>> _draft_jobs;
  std::map<std::uint64_t, std::filesystem::path> _runs;
  std::uint64_t _next_run = 0;
  bool _ending = false;
  std::map<std::string, Entry, std::less<>> _job_progress;
};

}  // namespace norta
