// The draft work of one request and the job runner (service/draft_job_runner.h).
#include "service/draft_job_runner.h"

#include <exception>
#include <future>
#include <memory>
#include <thread>
#include <utility>

#include "common/render_value.h"

namespace norta {
namespace {

Json processing_entry() {
  Json entry = Json::object();
  entry["status"] = "processing";
  return entry;
}

Json success_entry(const Json& album_id) {
  Json entry = Json::object();
  entry["status"] = "success";
  entry["ok"] = true;
  entry["albumId"] = album_id;
  return entry;
}

Json error_entry(const FailureInfo& failure, const DraftSaved& saved) {
  Json entry = Json::object();
  entry["status"] = "error";
  const Json answer = failure_answer(failure, FailureShape::kPrefixed, saved);
  for (const auto& [name, value] : answer.items()) entry[name] = value;
  return entry;
}

// The "progress" member of a processing entry: the phase, the file in hand during uploads, and
// the bytes of the release's files stored so far and in all.
Json progress_member(const DraftProgress& progress) {
  Json member = Json::object();
  member["phase"] = progress.phase;
  if (progress.phase == "upload") {
    member["file"] = progress.file;
    member["files"] = progress.files;
  }
  member["bytesSent"] = progress.bytes_sent;
  member["bytesTotal"] = progress.bytes_total;
  return member;
}

// One release's request, as the job thread takes it over: the form (its files are in the
// temporary folder), the fields and the folder.
struct DraftJob {
  std::shared_ptr<RouteContext> context;
  // Declared before what the job holds, so that the run ends only once the form and its folder are
  // let go of.
  DraftRuns::Run run;
  std::string request_id;
  DraftFields fields;
  MultipartForm form;
  TempFolder tmp;
  // Recorded when the job's own outcome cannot even be built; it cannot tell whether a draft was
  // saved.
  DraftJobs::Entry last_resort;
};

DraftJobs::Entry last_resort_entry() {
  return std::make_shared<const Json>(
      error_entry({std::string(DRAFTS_INTERFACE), 400,
                   "连接器内存不足，未能记下草稿任务的结果，请到 Hikoon 的草稿列表中查看"},
                  DraftSaved::unknown()));
}

// Catches everything: a job thread never ends the process, and its entry never stays
// "processing".
void _run_draft_job(DraftJob& job) noexcept {
  try {
    DraftEnvironment environment = job.context->draft_environment();
    environment.report_progress = [&job](const DraftProgress& progress) {
      job.context->jobs.set_progress(job.request_id, progress_member(progress));
    };
    const DraftOutcome outcome =
        draft_then_remove_folder(*job.context, environment, job.fields, job.form, job.tmp);
    job.context->jobs.set(job.request_id, outcome.ok ? success_entry(outcome.album_id)
                                                     : error_entry(outcome.failure, outcome.saved));
  } catch (...) {
    job.tmp.discard();
    try {
      job.context->jobs.set(job.request_id, job.last_resort);
    } catch (...) {  // NOLINT(bugprone-empty-catch): nothing is left to record it with
    }
  }
}

}  // namespace

std::optional<std::string> remove_request_folder(TempFolder& tmp, const RouteContext& context) {
  try {
    tmp.remove(context.remove_folder_attempt);
    return std::nullopt;
  } catch (const std::filesystem::filesystem_error& error) {
    return std::string(error.what());
  }
}

DraftOutcome draft_then_remove_folder(const RouteContext& context,
                                      const DraftEnvironment& environment, DraftFields& fields,
                                      const MultipartForm& form, TempFolder& tmp) {
  DraftOutcome outcome;
  try {
    outcome.album_id = _do_draft_work(environment, fields, form.files(), tmp.path(), outcome.saved);
    outcome.ok = true;
    outcome.saved = DraftSaved::saved(outcome.album_id);
  } catch (...) {
    outcome.failure = describe_current_failure(DRAFTS_INTERFACE, 400);
  }
  if (const std::optional<std::string> left = remove_request_folder(tmp, context)) {
    if (outcome.ok) {
      outcome.ok = false;
      outcome.failure = {std::string(DRAFTS_INTERFACE), 400,
                         "草稿已保存（album_id=" + render_value(outcome.album_id) +
                             "），但请求的临时文件夹未能删除：" + *left};
    } else {
      outcome.failure.text += "；请求的临时文件夹未能删除：" + *left;
    }
  }
  return outcome;
}

void receiving_draft_job(RouteContext& context, const std::string& request_id) {
  context.jobs.set(request_id, processing_entry());
}

void refused_draft_job(RouteContext& context, const std::string& request_id,
                       const FailureInfo& failure) {
  context.jobs.set(request_id, error_entry(failure, DraftSaved::not_saved()));
}

void start_draft_job(RouteContext& context, const std::string& request_id, DraftFields fields,
                     MultipartForm form, TempFolder tmp, DraftRuns::Run run) {
  auto job = std::make_shared<DraftJob>(DraftJob{context.shared_from_this(), std::move(run),
                                                 request_id, std::move(fields), std::move(form),
                                                 std::move(tmp), last_resort_entry()});
  // The thread waits for the go before it does anything, and the entry becomes "processing"
  // only once the thread runs. A failure before the go (no thread, no memory for the entry)
  // ends the request unanswered: the promise then dies unkept, the thread returns, and the
  // folder goes with the last owner of the job.
  std::promise<void> go;
  std::thread([job, started = go.get_future()]() mutable {
    try {
      started.get();
    } catch (...) {
      return;
    }
    _run_draft_job(*job);
  }).detach();
  context.jobs.set(request_id, processing_entry());
  go.set_value();
}

}  // namespace norta
