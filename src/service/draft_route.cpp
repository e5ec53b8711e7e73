// POST "/drafts" and GET "/draft-status": a release becomes a Hikoon draft, on the request's
// thread or as a job in the table that the web application polls (the work and the job runner:
// service/draft_job_runner.h).
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/errors.h"
#include "common/units.h"
#include "drafts/draft_fields.h"
#include "drafts/workflow.h"
#include "hikoon/storage_client.h"
#include "platform/temp_folder.h"
#include "service/disk_budget.h"
#include "service/draft_job_runner.h"
#include "service/multipart_reader.h"
#include "service/routes.h"
#include "service/target.h"

namespace norta {
namespace {

// Seconds after which a request refused for disk space may be sent again.
constexpr std::string_view BUSY_RETRY_AFTER = "10";

// The disk budget's share for a body of `length` bytes written into `folder`; throws the 503
// refusal when the free space left by the bodies being received and the margin cannot take it.
DiskReservation admit_body(DiskBudget& budget, const std::filesystem::path& folder,
                           std::uint64_t length) {
  std::optional<DiskReservation> reservation = budget.try_reserve(folder, length);
  if (!reservation) {
    const std::uint64_t needed_mib = (length + MIB - 1) / MIB;
    const std::uint64_t available_mib = budget.available(folder) / MIB;
    throw ConnectorError(std::string(DRAFTS_INTERFACE),
                         "临时文件夹所在磁盘空间不足：接收这次发布需要 " +
                             std::to_string(needed_mib) + " MiB，目前可用 " +
                             std::to_string(available_mib) +
                             " MiB，请清理磁盘或等当前保存完成后再试",
                         503);
  }
  return std::move(*reservation);
}

}  // namespace

Response drafts_route(const Request& request, RouteContext& context) {
  const std::string request_id = query_parameter(request.target, "requestId").value_or("");
  // A folder that cannot be made ends the request unanswered, before anything is read.
  TempFolder tmp = TempFolder::create(DRAFT_FOLDER_PREFIX);
  // Known to the runs while the draft works, so that the window can ask before it ends the
  // process over it. Refused once the program is ending.
  DraftRuns::Run run = context.runs.begin_run(tmp.path());
  if (!request_id.empty()) receiving_draft_job(context, request_id);

  MultipartForm form;
  DraftFields fields;
  bool refused_for_space = false;
  try {
    // The body is admitted against the disk budget before any byte of it is read; its
    // reservation shrinks as its files reach the folder and goes once the body has been read.
    const FormHead head = check_form_head(request);
    refused_for_space = true;
    DiskReservation reservation = admit_body(context.disk_budget, tmp.path(), head.length);
    refused_for_space = false;
    FormStorage storage;
    storage.folder = tmp.path();
    // Every file a form can hold that goes in parts goes in parts of this size.
    storage.part_size = storage_part_size(MAX_UPLOAD_BYTES, context.upload_options);
    storage.written = [&reservation](std::uint64_t bytes) { reservation.written(bytes); };
    form = read_multipart(request, head, storage);
    fields = draft_fields_from_form(form.fields());
    if (fields.song_name.empty() || fields.artist.empty()) {
      throw std::runtime_error("缺少歌名或艺人");
    }
  } catch (...) {
    FailureInfo failure = describe_current_failure(DRAFTS_INTERFACE, 400);
    if (const std::optional<std::string> left = remove_request_folder(tmp, context)) {
      failure.text += "；请求的临时文件夹未能删除：" + *left;
    }
    if (!request_id.empty()) refused_draft_job(context, request_id, failure);
    Response refusal{failure.http_status,
                     failure_answer(failure, FailureShape::kBareMessage, DraftSaved::not_saved())};
    if (refused_for_space) {
      refusal.headers.push_back({"Retry-After", std::string(BUSY_RETRY_AFTER)});
    }
    return refusal;
  }

  if (!request_id.empty()) {
    start_draft_job(context, request_id, std::move(fields), std::move(form), std::move(tmp),
                    std::move(run));
    Json body = Json::object();
    body["ok"] = true;
    body["status"] = "processing";
    body["requestId"] = request_id;
    return {202, std::move(body)};
  }

  const DraftOutcome outcome =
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
