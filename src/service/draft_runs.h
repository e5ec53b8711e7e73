// The draft runs in progress and the request folders they own, so that the window can ask before
// it ends the process over a draft being saved, and remove those folders when the user ends it
// anyway.
//
// Every draft run (a job, or a request answered on its own thread) holds a Run while it works:
//
//   DraftRuns::Run run = runs.begin_run(folder.path());  // ends when destroyed
//   if (runs.running() > 0) ... ask before closing ...
//   runs.end_runs_and_remove_folders();                  // the program is ending
//
// Every member may be called from any thread; the lock is held only for one change or read.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string_view>

namespace norta {

// The name of every request folder starts with this, followed by a random suffix.
inline constexpr std::string_view DRAFT_FOLDER_PREFIX = "norta-hikoon-";

class DraftRuns {
 public:
  // A draft run in progress; it ends when destroyed (or moved from and destroyed).
  class Run {
   public:
    Run() = default;
    ~Run() { end(); }
    Run(Run&& other) noexcept : runs_(other.runs_), id_(other.id_) { other.runs_ = nullptr; }
    Run& operator=(Run&& other) noexcept;
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

   private:
    friend class DraftRuns;
    Run(DraftRuns* runs, std::uint64_t id) : runs_(runs), id_(id) {}
    void end() noexcept;
    DraftRuns* runs_ = nullptr;
    std::uint64_t id_ = 0;
  };

  DraftRuns() = default;
  DraftRuns(const DraftRuns&) = delete;
  DraftRuns& operator=(const DraftRuns&) = delete;

  // Registers a draft run that owns the request folder `folder`. Throws std::runtime_error once
  // end_runs_and_remove_folders() has been called: the program is ending and starts no more
  // drafts.
  Run begin_run(std::filesystem::path folder);
  // How many draft runs are in progress.
  std::size_t running() const;
  // The program is ending over the runs in progress: refuses new runs and removes the request
  // folders of those running with everything in them, never following a link inside (errors
  // ignored; what a file still in use keeps is left for the cleanup at the next start). The runs'
  // threads are not stopped.
  void end_runs_and_remove_folders() noexcept;
  // Tests: waits until no run is in progress; false when `timeout` passed first.
  bool wait_until_idle(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex runs_lock_;
  mutable std::condition_variable idle_;
  std::map<std::uint64_t, std::filesystem::path> runs_;
  std::uint64_t next_run_ = 0;
  bool ending_ = false;
};

}  // namespace norta
