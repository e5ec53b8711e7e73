/*
 * Checks that a run counts as running for as long as its Run handle is held, and that this count
 * drives both shutdown and waiting. Shutdown deletes the folders of runs still held and turns new
 * ones away; waiting succeeds once no handle is left.
 */
#include "service/draft_runs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/files.h"
#include "platform/temp_folder.h"
#include "support/gate.h"

namespace norta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(DraftRuns, CountsRunsUntilTheyEnd) {
  DraftRuns runs;
  EXPECT_EQ(runs.running(), 0u);
  std::optional<DraftRuns::Run> first = runs.begin_run("a");
  DraftRuns::Run second = runs.begin_run("b");
  EXPECT_EQ(runs.running(), 2u);
  // The move hands the one run over, so the count must neither rise to 3 nor drop to 1.
  DraftRuns::Run moved = std::move(second);
  EXPECT_EQ(runs.running(), 2u);
  first.reset();
  EXPECT_EQ(runs.running(), 1u);
  // Assigning an empty Run over a live one has to end the run it held.
  moved = DraftRuns::Run();
  EXPECT_EQ(runs.running(), 0u);
}

TEST(DraftRuns, EndingRemovesTheFoldersOfRunningDraftsAndRefusesNewOnes) {
  TempFolder running = TempFolder::create("norta-runs-test-");
  TempFolder finished = TempFolder::create("norta-runs-test-");
  replace_file_atomically(running.path() / "sub" / "a.wav", "RIFF");
  DraftRuns runs;
  // Held past the shutdown call, unlike the run in the block below, whose end leaves its folder to
  // survive.
  const DraftRuns::Run run = runs.begin_run(running.path());
  { const DraftRuns::Run done = runs.begin_run(finished.path()); }

  runs.end_runs_and_remove_folders();
  EXPECT_FALSE(fs::exists(running.path()));
  EXPECT_TRUE(fs::exists(finished.path()));
  EXPECT_THROW(runs.begin_run(finished.path()), std::runtime_error);
  EXPECT_EQ(runs.running(), 1u);  // its thread is not stopped; the process ends over it
}

TEST(DraftRuns, WaitUntilIdleReturnsWhenTheLastRunEnds) {
  DraftRuns runs;
  EXPECT_TRUE(runs.wait_until_idle(0ms));
  std::optional<DraftRuns::Run> run = runs.begin_run("a");
  EXPECT_FALSE(runs.wait_until_idle(1ms));

  // The reset may come before or during the wait; both must give true.
  std::thread ender([&] { run.reset(); });
  EXPECT_TRUE(runs.wait_until_idle(test::Gate::DEADLINE));
  ender.join();
}

}  // namespace
}  // namespace norta
