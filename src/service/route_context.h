// What the service's routes need, in one object: the settings, the way to open a Hikoon session,
// the draft options, the disk budget of request bodies, the job table and the draft runs in
// progress. The Connector owns
// it through a shared pointer, and every asynchronous draft job holds that pointer too, so a job
// outlives neither its table nor its settings.
//
//   auto context = std::make_shared<RouteContext>(settings);
//   HikoonSession session = context->open_session();
//
// All members may be used from any number of threads: the job table, the runs and the disk budget
// have their own locks and everything else is read-only once the server runs.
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
#include "platform/temp_folder.h"
#include "service/disk_budget.h"
#include "service/draft_jobs.h"
#include "service/draft_runs.h"

namespace norta {

struct RouteContext : std::enable_shared_from_this<RouteContext> {
  explicit RouteContext(Settings service_settings) : settings(std::move(service_settings)) {}

  Settings settings;
  // The request bodies of POST "/drafts" against the free space of the temporary location (tests:
  // a disk of their own size).
  DiskBudget disk_budget;
  // Makes every outbound client session; empty means the real client.
  HttpClientFactory client_factory;
  // Tunes the object storage uploads of draft runs (tests lower the multipart threshold).
  UploadOptions upload_options;
  // Moves each received file to the name the draft run gives it in the request folder before its
  // upload; std::filesystem::rename when empty (tests: a move that fails, or waits until the test
  // lets it go).
  std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)>
      place_file;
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
    environment.place_file = place_file;
    environment.sleep = lookup_sleep;
    return environment;
  }
};

}  // namespace norta
