#include "service/draft_jobs.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

#include "platform/files.h"
#include "platform/temp_folder.h"

namespace norta {
namespace {

namespace fs = std::filesystem;

TEST(DraftJobs, CountsRunsUntilTheyEnd) {
  DraftJobs jobs;
  EXPECT_EQ(jobs.running(), 0u);
  std::optional<DraftJobs::Run> first = jobs.begin_run("a");
  DraftJobs::Run second = jobs.begin_run("b");
  EXPECT_EQ(jobs.running(), 2u);
  DraftJobs::Run moved = std::move(second);
  EXPECT_EQ(jobs.running(), 2u);
  first.reset();
  EXPECT_EQ(jobs.running(), 1u);
  moved = DraftJobs::Run();
  EXPECT_EQ(jobs.running(), 0u);
}

TEST(DraftJobs, EndingRemovesTheFoldersOfRunningDraftsAndRefusesNewOnes) {
  TempFolder running = TempFolder::create("norta-jobs-test-");
  TempFolder finished = TempFolder::create("norta-jobs-test-");
  replace_file_atomically(running.path() / "sub" / "a.wav", "RIFF");
  DraftJobs jobs;
  const DraftJobs::Run run = jobs.begin_run(running.path());
  { const DraftJobs::Run done = jobs.begin_run(finished.path()); }

  jobs.end_all_runs();
  EXPECT_FALSE(fs::exists(running.path()));
  EXPECT_TRUE(fs::exists(finished.path()));
  EXPECT_THROW(jobs.begin_run(finished.path()), std::runtime_error);
  EXPECT_EQ(jobs.running(), 1u);  // its thread is not stopped; the process ends over it
}

}  // namespace
}  // namespace norta
