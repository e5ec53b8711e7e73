// POST "/drafts" and GET "/draft-status": a release becomes a Hikoon draft, on the request's
// thread or as a job in the table that the web application polls.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "common/errors.h"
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
constexpr std::string_view TEMP_FOLDER_PREFIX = "norta-hikoon-";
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

Json error_entry(const FailureInfo& failure) {
  Json entry = Json::object();
  entry["status"] = "error";
  const Json answer = failure_answer(failure);
  for (const auto& [name, value] : answer.items()) entry[name] = value;
  return entry;
}

// One release's request, as the job thread takes it over: the form (its body buffer holds the
// files' bytes), the fields and the temporary folder, removed when the job ends.
struct DraftJob {
  std::shared_ptr<RouteContext> context;
  std::string request_id;
  DraftFields fields;
  MultipartForm form;
  TempFolder tmp;
};

void _run_draft_job(DraftJob& job) {
  Json entry;
  try {
    entry = success_entry(_do_draft_work(job.context->draft_environment(), job.fields,
                                         job.form.files(), job.tmp.path()));
  } catch (...) {
    entry = error_entry(describe_current_failure(DRAFTS_INTERFACE, 400));
  }
  job.context->jobs.set(job.request_id, std::move(entry));
  job.tmp.remove();
}

}  // namespace

Response drafts_route(const Request& request, RouteContext& context) {
  const std::string request_id = query_parameter(request.target, "requestId").value_or("");
  // A folder that cannot be made ends the request unanswered, before anything is read.
  TempFolder tmp = TempFolder::create(TEMP_FOLDER_PREFIX);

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
    const FailureInfo failure = describe_current_failure(DRAFTS_INTERFACE, 400);
    tmp.remove();
    Response refusal{failure.http_status, failure_answer(failure, FailureShape::kBareMessage)};
    if (refused_for_memory)
      refusal.headers.push_back({"Retry-After", std::string(BUSY_RETRY_AFTER)});
    return refusal;
  }

  if (!request_id.empty()) {
    context.jobs.set(request_id, processing_entry());
    auto job =
        std::make_shared<DraftJob>(DraftJob{context.shared_from_this(), request_id,
                                            std::move(fields), std::move(form), std::move(tmp)});
    try {
      std::thread([job] { _run_draft_job(*job); }).detach();
    } catch (const std::system_error&) {
      // No thread for the job: the request ends unanswered, and the entry says why rather than
      // staying "processing" for ever.
      context.jobs.set(request_id, error_entry(describe_current_failure(DRAFTS_INTERFACE, 400)));
      throw;
    }
    Json body = Json::object();
    body["ok"] = true;
    body["status"] = "processing";
    body["requestId"] = request_id;
    return {202, std::move(body)};
  }

  try {
    const Json album_id =
        _do_draft_work(context.draft_environment(), fields, form.files(), tmp.path());
    Json body = Json::object();
    body["ok"] = true;
    body["albumId"] = album_id;
    return {200, std::move(body)};
  } catch (...) {
    const FailureInfo failure = describe_current_failure(DRAFTS_INTERFACE, 400);
    return {failure.http_status, failure_answer(failure)};
  }
}

Response draft_status_route(const Request& request, RouteContext& context) {
  const std::string id = query_parameter(request.target, "requestId").value_or("");
  if (id.empty()) return {400, refusal_body("缺少 requestId 参数")};
  const DraftJobs::Entry entry = context.jobs.find(id);
  if (!entry) return {404, refusal_body("requestId 不存在或已过期")};
  return {200, *entry};
}

}  // namespace norta
