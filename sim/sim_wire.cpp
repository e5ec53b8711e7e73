#include "sim/sim_wire.h"

#include <algorithm>
#include <stdexcept>

#include "common/ascii.h"
#include "common/percent_encoding.h"

namespace norta::sim {
namespace {

// Reads the members of one JSON object into fields, refusing members nobody reads.
class Reader {
 public:
  explicit Reader(const Json& json) : json_(json) {
    if (!json.is_object()) throw std::runtime_error("a control body must be a JSON object");
  }
  ~Reader() = default;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  template <class T>
  void read(std::string_view name, T& field) {
    const Json* value = find_member(json_, name);
    if (value == nullptr) return;
    ++found_;
    field = value->get<T>();
  }
  template <class T>
  void read(std::string_view name, std::optional<T>& field) {
    T value{};
    const bool had = find_member(json_, name) != nullptr;
    read(name, value);
    if (had) field = std::move(value);
  }
  // Throws when the object has a member that no read named.
  void done() const {
    if (found_ != json_.size()) throw std::runtime_error("unknown member in a control body");
  }

 private:
  const Json& json_;
  std::size_t found_ = 0;
};

}  // namespace

std::optional<std::string> query_value(std::string_view target, std::string_view name) {
  const std::size_t mark = target.find('?');
  if (mark == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(mark + 1);
  while (!query.empty()) {
    const std::size_t end = std::min(query.find('&'), query.size());
    const std::string_view pair = query.substr(0, end);
    const std::size_t equals = pair.find('=');
    const std::string_view key = pair.substr(0, equals);
    if (form_decode_bytes(key) == name) {
      return equals == std::string_view::npos ? std::string()
                                              : form_decode_bytes(pair.substr(equals + 1));
    }
    query.remove_prefix(std::min(end + 1, query.size()));
  }
  return std::nullopt;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equals_ignoring_ascii_case(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<std::string> RecordedRequest::query(std::string_view name) const {
  return query_value(target, name);
}

Json fault_json(const Fault& fault) {
  Json json = Json::object();
  json["path"] = fault.path;
  json["host_prefix"] = fault.host_prefix;
  json["target_contains"] = fault.target_contains;
  json["status"] = fault.status;
  json["not_json"] = fault.not_json;
  if (fault.body) json["body"] = *fault.body;
  json["delay_ms"] = fault.delay.count();
  json["drop"] = fault.drop;
  if (fault.redirect_to) json["redirect_to"] = *fault.redirect_to;
  json["trickle_ms"] = fault.trickle.count();
  json["times"] = fault.times;
  json["handle_first"] = fault.handle_first;
  if (fault.hold) json["hold"] = *fault.hold;
  return json;
}

Fault fault_from_json(const Json& json) {
  Fault fault;
  std::int64_t delay_ms = 0;
  Reader reader(json);
  reader.read("path", fault.path);
  reader.read("host_prefix", fault.host_prefix);
  reader.read("target_contains", fault.target_contains);
  reader.read("status", fault.status);
  reader.read("not_json", fault.not_json);
  reader.read("body", fault.body);
  reader.read("delay_ms", delay_ms);
  reader.read("drop", fault.drop);
  reader.read("redirect_to", fault.redirect_to);
  std::int64_t trickle_ms = 0;
  reader.read("trickle_ms", trickle_ms);
  reader.read("times", fault.times);
  reader.read("handle_first", fault.handle_first);
  reader.read("hold", fault.hold);
  reader.done();
  fault.delay = std::chrono::milliseconds(delay_ms);
  fault.trickle = std::chrono::milliseconds(trickle_ms);
  return fault;
}

Json request_json(const RecordedRequest& request) {
  Json json = Json::object();
  json["method"] = request.method;
  json["target"] = request.target;
  json["path"] = request.path;
  json["host"] = request.host;
  Json headers = Json::array();
  for (const auto& [name, value] : request.headers) headers.push_back(Json::array({name, value}));
  json["headers"] = std::move(headers);
  return json;
}

RecordedRequest request_from_json(const Json& json) {
  RecordedRequest request;
  Reader reader(json);
  reader.read("method", request.method);
  reader.read("target", request.target);
  reader.read("path", request.path);
  reader.read("host", request.host);
  reader.read("headers", request.headers);
  reader.done();
  return request;
}

Json credential_json(const SimStorageCredential& credential) {
  Json json = Json::object();
  json["secret_id"] = credential.secret_id;
  json["secret_key"] = credential.secret_key;
  json["session_token"] = credential.session_token;
  json["bucket"] = credential.bucket;
  json["dir"] = credential.dir;
  json["expires_at"] = credential.expires_at;
  return json;
}

SimStorageCredential credential_from_json(const Json& json) {
  SimStorageCredential credential;
  Reader reader(json);
  reader.read("secret_id", credential.secret_id);
  reader.read("secret_key", credential.secret_key);
  reader.read("session_token", credential.session_token);
  reader.read("bucket", credential.bucket);
  reader.read("dir", credential.dir);
  reader.read("expires_at", credential.expires_at);
  reader.done();
  return credential;
}

Json stored_object_json(const SimStoredObject& object) {
  Json json = Json::object();
  json["size"] = object.size;
  json["md5"] = object.md5;
  json["content_type"] = object.content_type;
  json["part_count"] = object.part_count;
  return json;
}

SimStoredObject stored_object_from_json(const Json& json) {
  SimStoredObject object;
  Reader reader(json);
  reader.read("size", object.size);
  reader.read("md5", object.md5);
  reader.read("content_type", object.content_type);
  reader.read("part_count", object.part_count);
  reader.done();
  return object;
}

Json object_uploads_json(const SimObjectUploads& uploads) {
  Json json = Json::object();
  json["initiated"] = uploads.initiated;
  json["in_progress"] = uploads.in_progress;
  json["aborted"] = uploads.aborted;
  json["peak_parts_in_flight"] = uploads.peak_parts_in_flight;
  return json;
}

SimObjectUploads object_uploads_from_json(const Json& json) {
  SimObjectUploads uploads;
  Reader reader(json);
  reader.read("initiated", uploads.initiated);
  reader.read("in_progress", uploads.in_progress);
  reader.read("aborted", uploads.aborted);
  reader.read("peak_parts_in_flight", uploads.peak_parts_in_flight);
  reader.done();
  return uploads;
}

}  // namespace norta::sim
