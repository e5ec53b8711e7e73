// POST "/drafts" and GET "/draft-status": a release becomes a Hikoon draft, on the request's
// thread or as a job in the table that the web application polls.
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "common/errors.h"
#include "common/render_value.h"
#include "drafts/draft_fields.h"
#include "drafts/workflow.h"
#include "platform/temp_folder.h"
#include "service/body_budget.h"
#include "service/multipart_reader.h"
#include "service/routes.h"
#include "service/target.h"

namespace norta {
namespace {

constexpr std::string_view DRAFTS_INTERFACE = "POST /drafts";
// Seconds after which a request refused for memory may be sent again.
constexpr std::string_view BUSY_RETRY_AFTER = "10";

// The budget's share for a body of `length` bytes; throws the 503 refusal when the bodies already
// held leave no room for it.
BodyReservation admit_body(BodyBudget& budget, std::uint64_t length) {
  std::optional<BodyReservation> reservation = budget.try_reserve(length);
  if (!reservation) {
    const std::uint64_t held_mib = (budget.held_bytes() + MIB - 1) / MIB;
    throw ConnectorError(std::string(DRAFTS_INTERFACE),
                         "连接器正忙：正在接收的发布已占用 " + std::to_string(held_mib) +
                             " MiB 内存，请等当前保存完成后再试",
                         503);
  }
  return std::move(*reservation);
}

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

// What a draft run came to, once its folder is gone; on failure, what became of its draft.
struct Outcome {
  bool ok = false;
  Json album_id;
  FailureInfo failure;
  DraftSaved saved;
};

// Removes the request's folder; a folder that keeps files after the retries is a failure of the
// request (the user's audio and contract must not stay unseen in the temporary location). Gives
// the system's description of that failure, or nothing when the folder is gone.
std::optional<std::string> remove_request_folder(TempFolder& tmp, const RouteContext& context) {
  try {
    tmp.remove(context.remove_folder_attempt);
    return std::nullopt;
  } catch (const std::filesystem::filesystem_error& error) {
    return std::string(error.what());
  }
}

// Runs the draft work, then removes the folder, so that whoever sees the outcome finds no folder.
Outcome draft_then_remove_folder(const RouteContext& context, const DraftEnvironment& environment,
                                 DraftFields& fields, const MultipartForm& form, TempFolder& tmp) {
  Outcome outcome;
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

// One release's request, as the job thread takes it over: the form (its body buffer holds the
// files' bytes), the fields and the temporary folder.
struct DraftJob {
  std::shared_ptr<RouteContext> context;
  // Declared before what the job holds, so that the run ends only once the body's memory and its
  // reservation are gone.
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
    const Outcome outcome =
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

Response drafts_route(const Request& request, RouteContext& context) {
  const std::string request_id = query_parameter(request.target, "requestId").value_or("");
  // A folder that cannot be made ends the request unanswered, before anything is read.
  TempFolder tmp = TempFolder::create(DRAFT_FOLDER_PREFIX);
  // Known to the runs while the draft works, so that the window can ask before it ends the
  // process over it. Refused once the program is ending.
  DraftRuns::Run run = context.runs.begin_run(tmp.path());

  MultipartForm form;
  DraftFields fields;
  bool refused_for_memory = false;
  try {
    // The body is admitted against the memory budget before any byte of it is read; the
    // reservation stays with the form until its memory is freed.
    const FormHead head = check_form_head(request);
    refused_for_memory = true;
    BodyReservation reservation = admit_body(context.body_budget, head.length);
    refused_for_memory = false;
    form = read_multipart(request, head);
    form.hold(std::move(reservation));
    fields = draft_fields_from_form(form.fields());
    if (fields.song_name.empty() || fields.artist.empty()) {
      throw std::runtime_error("缺少歌名或艺人");
    }
  } catch (...) {
    FailureInfo failure = describe_current_failure(DRAFTS_INTERFACE, 400);
    if (const std::optional<std::string> left = remove_request_folder(tmp, context)) {
      failure.text += "；请求的临时文件夹未能删除：" + *left;
    }
    Response refusal{failure.http_status,
                     failure_answer(failure, FailureShape::kBareMessage, DraftSaved::not_saved())};
    if (refused_for_memory) {
      refusal.headers.push_back({"Retry-After", std::string(BUSY_RETRY_AFTER)});
    }
    return refusal;
  }

  if (!request_id.empty()) {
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
    Json body = Json::object();
    body["ok"] = true;
    body["status"] = "processing";
    body["requestId"] = request_id;
    return {202, std::move(body)};
  }

  const Outcome outcome =
      draft_then_remove_folder(context, context.draft_environment(), fields, form, tmp);
  if (!outcome.ok) {
    return {outcome.failure.http_status,
            failure_answer(outcome.failure, FailureShape::kPrefixed, outcome.saved)};
  }
  Json body = Json::object();
  body["ok"] = true;
  body["albumId"] = outcome.album_id;
  return {200, std::move(body)};
}

Response refuse_request(const Request& request, int status, std::string_view message) {
  Json body = refusal_body(message);
  if (request.method == "POST" && route_path(request.target) == "/drafts") {
    append_draft_saved(body, DraftSaved::not_saved());
  }
  return {status, std::move(body)};
}

Response draft_status_route(const Request& request, RouteContext& context) {
  const std::string id = query_parameter(request.target, "requestId").value_or("");
  if (id.empty()) return {400, refusal_body("缺少 requestId 参数")};
  const DraftJobs::Entry entry = context.jobs.find(id);
  if (!entry) return {404, refusal_body("requestId 不存在或已过期")};
  return {200, *entry};
}

}  // namespace norta
