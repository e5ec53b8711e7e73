// The connector's failure vocabulary.
//
// A `ConnectorError` names the outside interface that failed and the HTTP status to report; every
// other failure is a plain `std::exception` whose what() is the failure's text. Route handlers
// are the only places that catch, and they turn failures into answers with `failure_body`.
#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "common/json.h"

namespace norta {

class ConnectorError : public std::runtime_error {
 public:
  ConnectorError(std::string interface_name, const std::string& message, int http_status = 400)
      : std::runtime_error(message),
        interface_(std::move(interface_name)),
        http_status_(http_status) {}

  const std::string& interface_name() const { return interface_; }
  std::string message() const { return what(); }
  int http_status() const { return http_status_; }

 private:
  std::string interface_;
  int http_status_;
};

// Whether Hikoon holds a draft made by a failed release request: saved (with Hikoon's album id
// exactly as received), not saved, or unknown (the create was sent and its answer was lost).
struct DraftSaved {
  enum class State { kNotSaved, kSaved, kUnknown };
  State state = State::kNotSaved;
  Json album_id;  // set when kSaved

  static DraftSaved not_saved() { return {}; }
  static DraftSaved saved(Json id) { return {State::kSaved, std::move(id)}; }
  static DraftSaved unknown() { return {State::kUnknown, nullptr}; }
};

// A failure as a route reports it: the interface, the status and the text, with the route's
// defaults filled in when the failure is not a ConnectorError.
struct FailureInfo {
  std::string interface_name;
  int http_status = 400;
  std::string text;
};

// Describes the exception currently being handled (call only inside a catch block).
FailureInfo describe_current_failure(std::string_view default_interface, int default_status);
FailureInfo describe_failure(const std::exception& error, std::string_view default_interface,
                             int default_status);

// {"interface": …, "httpStatus": …, "message": …}
Json error_object(const FailureInfo& failure);

// "{interface} 失败（HTTP {status}）：{text}"
std::string failure_message(const FailureInfo& failure);

// The shapes in which the service's routes answer a failure of their work.
enum class FailureShape {
  // {"ok": false, "message": failure_message, "error": error_object}
  kPrefixed,
  // {"ok": false, "message": text, "error": error_object}: the draft route's refusal of a form
  kBareMessage,
  // {"ok": false, "message": failure_message}: the artist search
  kPrefixedWithoutError,
  // {"ok": false, "hikoonConnected": false, "message": failure_message, "error": error_object}:
  // the login probe
  kLoginProbe,
};

// The one builder of failure answers. With `draft` (a release request's failure) the answer ends
// with the draft's members (append_draft_saved).
Json failure_answer(const FailureInfo& failure, FailureShape shape = FailureShape::kPrefixed,
                    const std::optional<DraftSaved>& draft = std::nullopt);

// {"ok": false, "message": message}: refusals that name no failed interface.
Json refusal_body(std::string_view message);

// Appends "draftSaved": true and "albumId": id, "draftSaved": false, or "draftSaved": null.
void append_draft_saved(Json& body, const DraftSaved& draft);

}  // namespace norta
