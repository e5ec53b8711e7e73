// What the service's routes need, in one object: the settings, the way to open a Hikoon session,
// the draft options, the budget of request bodies in memory, the job table and the draft runs in
// progress. The Connector owns
// it through a shared pointer, and every asynchronous draft job holds that pointer too, so a job
// outlives neither its table nor its settings.
//
//   auto context = std::make_shared<RouteContext>(settings);
//   HikoonSession session = context->open_session();
//
// All members may be used from any number of threads: the job table and the runs have their own
// locks, the body budget is atomic and everything else is read-only once the server runs.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "common/settings.h"
#include "drafts/workflow.h"
#include "hikoon/session.h"
#include "hikoon/storage_client.h"
#include "platform/http_client.h"
#include "platform/memory.h"
#include "platform/temp_folder.h"
#include "service/body_budget.h"
#include "service/draft_jobs.h"
#include "service/draft_runs.h"

namespace norta {

struct RouteContext : std::enable_shared_from_this<RouteContext> {
  explicit RouteContext(Settings service_settings)
      : settings(std::move(service_settings)),
        body_budget(settings.body_budget_bytes != 0
                        ? settings.body_budget_bytes
                        : default_body_budget(physical_memory_bytes())) {}

  Settings settings;
  // The request bodies of POST "/drafts" held in memory at once.
  BodyBudget body_budget;
  // Makes every outbound client session; empty means the real client.
  HttpClientFactory client_factory;
  // Tunes the object storage uploads of draft runs (tests lower the multipart threshold).
  UploadOptions upload_options;
  // Writes each uploaded file into its request folder; write_file_bytes when empty (tests: a full
  // disk, a write that waits until the test lets it go).
  std::function<void(const std::filesystem::path&, std::string_view)> write_file;
  // One attempt at removing a request folder; remove_own_folder when empty (tests: a
  // folder that stays).
  TempFolder::RemoveAttempt remove_folder_attempt;
  // Waits between a draft run's look-ups for a draft whose create answer was lost; empty: real
  // waits (tests: none).
  std::function<void(std::chrono::milliseconds)> lookup_sleep;
  DraftJobs jobs;
  DraftRuns runs;

  // For the window: whether a draft is being saved now, and ending the program over the drafts
  // being saved (their request folders go; no draft starts any more).
  bool saving_drafts() const { return runs.running() > 0; }
  void end_drafts() noexcept { runs.end_runs_and_remove_folders(); }

  // A fresh Hikoon session for one operation.
  HikoonSession open_session() const { return api_session(settings, client_factory); }

  // What a draft run needs.
  DraftEnvironment draft_environment() const {
    DraftEnvironment environment;
    environment.open_session = [this] { return open_session(); };
    environment.stamper = settings.stamper;
    environment.upload_options = upload_options;
    environment.write_file = write_file;
    environment.sleep = lookup_sleep;
    return environment;
  }
};

}  // namespace norta
