#include "common/errors.h"

namespace norta {

FailureInfo describe_failure(const std::exception& error, std::string_view default_interface,
                             int default_status) {
  if (const auto* connector = dynamic_cast<const ConnectorError*>(&error)) {
    return {connector->interface_name(), connector->http_status(), connector->what()};
  }
  return {std::string(default_interface), default_status, error.what()};
}

FailureInfo describe_current_failure(std::string_view default_interface, int default_status) {
  try {
    throw;
  } catch (const std::exception& error) {
    return describe_failure(error, default_interface, default_status);
  } catch (...) {
    return {std::string(default_interface), default_status, "unknown failure"};
  }
}

Json error_object(const FailureInfo& failure) {
  Json object = Json::object();
  object["interface"] = failure.interface_name;
  object["httpStatus"] = failure.http_status;
  object["message"] = failure.text;
  return object;
}

std::string failure_message(const FailureInfo& failure) {
  return failure.interface_name + " 失败（HTTP " + std::to_string(failure.http_status) + "）：" +
         failure.text;
}

Json failure_answer(const FailureInfo& failure, FailureShape shape,
                    const std::optional<DraftSaved>& draft) {
  Json body = Json::object();
  body["ok"] = false;
  if (shape == FailureShape::kLoginProbe) body["hikoonConnected"] = false;
  body["message"] = shape == FailureShape::kBareMessage ? failure.text : failure_message(failure);
  if (shape != FailureShape::kPrefixedWithoutError) body["error"] = error_object(failure);
  if (draft) append_draft_saved(body, *draft);
  return body;
}

Json refusal_body(std::string_view message) {
  Json body = Json::object();
  body["ok"] = false;
  body["message"] = message;
  return body;
}

void append_draft_saved(Json& body, const DraftSaved& draft) {
  switch (draft.state) {
    case DraftSaved::State::kSaved:
      body["draftSaved"] = true;
      body["albumId"] = draft.album_id;
      return;
    case DraftSaved::State::kNotSaved:
      body["draftSaved"] = false;
      return;
    case DraftSaved::State::kUnknown:
      body["draftSaved"] = nullptr;
      return;
  }
}

}  // namespace norta
