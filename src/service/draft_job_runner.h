// The draft work of one request, shared by POST "/drafts" on the request's thread and by its jobs,
// and the job runner: a thread per job that records the job's outcome in the job table.
//
// The work runs the draft workflow and then removes the request's folder, so that whoever sees the
// outcome finds no folder. A job takes over the request's fields, form (its files are in the
// folder), folder and run; it ends, and lets go of all of them, after its outcome
// is stored. Job threads are detached and hold the route context alive while they run.
//
//   start_draft_job(context, "r1", std::move(fields), std::move(form), std::move(tmp),
//                   std::move(run));  // the entry of "r1" is now "processing"
//   DraftOutcome outcome = draft_then_remove_folder(context, context.draft_environment(), fields,
//                                                   form, tmp);
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "common/json.h"
#include "drafts/draft_fields.h"
#include "drafts/workflow.h"
#include "platform/temp_folder.h"
#include "service/draft_runs.h"
#include "service/multipart_reader.h"
#include "service/route_context.h"

namespace norta {

// The interface that failures of POST "/drafts" and of its jobs name by default.
inline constexpr std::string_view DRAFTS_INTERFACE = "POST /drafts";

// What a draft run came to, once its folder is gone; on failure, what became of its draft.
struct DraftOutcome {
  bool ok = false;
  Json album_id;
  FailureInfo failure;
  DraftSaved saved;
};

// Removes the request's folder; a folder that keeps files after the retries is a failure of the
// request (the user's audio and contract must not stay unseen in the temporary location). Gives
// the system's description of that failure, or nothing when the folder is gone.
std::optional<std::string> remove_request_folder(TempFolder& tmp, const RouteContext& context);

// Runs the draft work, then removes the folder. Never throws for the work's failures: they are
// the outcome's.
DraftOutcome draft_then_remove_folder(const RouteContext& context,
                                      const DraftEnvironment& environment, DraftFields& fields,
                                      const MultipartForm& form, TempFolder& tmp);

// The entry of `request_id` while its body is still arriving: processing (replacing any earlier
// one), so that a page that follows the job meanwhile, another tab's included, is not told that it
// does not exist. A body then refused records `failure`, with no draft saved.
void receiving_draft_job(RouteContext& context, const std::string& request_id);
void refused_draft_job(RouteContext& context, const std::string& request_id,
                       const FailureInfo& failure);

// Sets the entry of `request_id` to processing (replacing any earlier one) and starts the job on a
// thread of its own, which stores the success or error entry when the work ends. Throws when no
// thread or entry can be made; the request then ends unanswered and the folder goes with the job.
void start_draft_job(RouteContext& context, const std::string& request_id, DraftFields fields,
                     MultipartForm form, TempFolder tmp, DraftRuns::Run run);

}  // namespace norta
