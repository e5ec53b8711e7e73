/*
 * Converts the simulator's structs to and from the JSON of the control interface, and looks up
 * query parameters and request headers. One `fields` overload for each struct pairs JSON names
 * with members. `write_fields` runs it with a Writer, which collects an object, and `read_fields`
 * runs it with a Reader, which fills a default struct and then refuses leftover members. A name or
 * member changed in a `fields` overload therefore changes both directions at once.
 */
#include "sim/sim_wire.h"

#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <stdexcept>
#include <type_traits>

#include "common/ascii.h"
#include "common/percent_encoding.h"

namespace norta::sim {
namespace {

// Reads the members of one JSON object into fields, refusing members nobody reads.
class Reader {
 public:
  // Keeps a reference, not a copy, so `json` must outlive the reader.
  explicit Reader(const Json& json) : json_(json) {
    if (!json.is_object()) throw std::runtime_error("a control body must be a JSON object");
  }
  ~Reader() = default;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // An absent member leaves `field` as it was, which is how defaults survive a partial body. A
  // present one is counted for done(), and a failed conversion throws out of the whole read.
  template <class T>
  void read(std::string_view name, T& field) {
    const Json* value = find_member(json_, name);
    if (value == nullptr) return;
    ++found_;
    field = value->get<T>();
  }
  // Reads into a plain T first and assigns only if the member was there. The nested read() does
  // the counting, so the member counts once; the lookup for `had` must not count it again.
  template <class T>
  void read(std::string_view name, std::optional<T>& field) {
    T value{};
    const bool had = find_member(json_, name) != nullptr;
    read(name, value);
    if (had) field = std::move(value);
  }
  void read(std::string_view name, std::chrono::milliseconds& field) {
    // Starts from the current value, so an absent member writes the same duration back.
    std::int64_t milliseconds = field.count();
    read(name, milliseconds);
    field = std::chrono::milliseconds(milliseconds);
  }
  template <class T>
  void operator()(std::string_view name, T& field) {
    read(name, field);
  }
  // Throws when the object has a member that no read named.
  void done() const {
    // Comparing counts is enough because each `fields` overload names a member once. With {"path":
    // "/a", "tims": 2}, one member is found out of two, so it throws.
    if (found_ != json_.size()) throw std::runtime_error("unknown member in a control body");
  }

 private:
  const Json& json_;
  std::size_t found_ = 0;
};

// Writes fields as the members of one JSON object, in the order named; an unset optional field
// is left out.
class Writer {
 public:
  template <class T>
  void operator()(std::string_view name, const T& field) {
    json_[std::string(name)] = field;
  }
  template <class T>
  void operator()(std::string_view name, const std::optional<T>& field) {
    if (field) json_[std::string(name)] = *field;
  }
  // Chosen over the templates for durations, which go out as a bare integer: 250 ms becomes 250.
  void operator()(std::string_view name, const std::chrono::milliseconds& field) {
    json_[std::string(name)] = field.count();
  }
  // Moves the object out, so the writer is finished after this call.
  Json take() { return std::move(json_); }

 private:
  Json json_ = Json::object();
};

// A struct or the same struct const.
template <class T, class Struct>
concept Of = std::same_as<std::remove_const_t<T>, Struct>;

// Each struct's members, once for both directions: `io` is a Writer (over a const struct) or a
// Reader.
template <class Io, Of<Fault> F>
void fields(Io& io, F& fault) {
  io("path", fault.path);
  io("host_prefix", fault.host_prefix);
  io("target_contains", fault.target_contains);
  io("status", fault.status);
  io("not_json", fault.not_json);
  io("body", fault.body);
  io("delay_ms", fault.delay);
  io("drop", fault.drop);
  io("redirect_to", fault.redirect_to);
  io("trickle_ms", fault.trickle);
  io("times", fault.times);
  io("handle_first", fault.handle_first);
  io("hold", fault.hold);
}

// The `Of` constraint keeps the `fields` overloads apart, since their signatures are otherwise
// alike. The struct type is deduced const when writing and non-const when reading.
template <class Io, Of<RecordedRequest> R>
void fields(Io& io, R& request) {
  io("method", request.method);
  io("target", request.target);
  io("path", request.path);
  io("host", request.host);
  io("headers", request.headers);  // [[name, value], ...]
}

template <class Io, Of<SimStorageCredential> C>
void fields(Io& io, C& credential) {
  io("secret_id", credential.secret_id);
  io("secret_key", credential.secret_key);
  io("session_token", credential.session_token);
  io("bucket", credential.bucket);
  io("dir", credential.dir);
  io("expires_at", credential.expires_at);
}

template <class Io, Of<SimStoredObject> O>
void fields(Io& io, O& object) {
  io("size", object.size);
  io("md5", object.md5);
  io("content_type", object.content_type);
  io("part_count", object.part_count);
}

template <class Io, Of<SimObjectUploads> U>
void fields(Io& io, U& uploads) {
  io("initiated", uploads.initiated);
  io("in_progress", uploads.in_progress);
  io("aborted", uploads.aborted);
  io("peak_parts_in_flight", uploads.peak_parts_in_flight);
}

template <class T>
Json write_fields(const T& value) {
  Writer writer;
  fields(writer, value);
  return writer.take();
}

template <class T>
T read_fields(const Json& json) {
  T value;
  Reader reader(json);
  fields(reader, value);
  // Must follow `fields`: before it nothing has been counted, and any non-empty object would be
  // refused.
  reader.done();
  return value;
}

}  // namespace

// Walks the pairs from the left. For "/a?x=1&y=2" and "y", the first pass cuts "x=1" and drops
// four characters, and the second finds "2".
std::optional<std::string> query_value(std::string_view target, std::string_view name) {
  const std::size_t mark = target.find('?');
  if (mark == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(mark + 1);
  while (!query.empty()) {
    // For the last pair find() gives npos, which min() turns into the remaining length.
    const std::size_t end = std::min(query.find('&'), query.size());
    const std::string_view pair = query.substr(0, end);
    const std::size_t equals = pair.find('=');
    const std::string_view key = pair.substr(0, equals);
    // The key is decoded before it is compared, so a name sent percent-encoded still matches.
    if (form_decode_bytes(key) == name) {
      // A bare name without "=" gives an empty string, which callers can tell from an absent
      // parameter (nullopt).
      return equals == std::string_view::npos ? std::string()
                                              : form_decode_bytes(pair.substr(equals + 1));
    }
    // After the last pair `end + 1` is one past the size, and remove_prefix must not go beyond it.
    query.remove_prefix(std::min(end + 1, query.size()));
  }
  return std::nullopt;
}

// Of several headers with the same name, the first recorded one wins.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equals_ignoring_ascii_case(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<std::string> RecordedRequest::query(std::string_view name) const {
  return query_value(target, name);
}

Json fault_json(const Fault& fault) { return write_fields(fault); }

Fault fault_from_json(const Json& json) { return read_fields<Fault>(json); }

Json request_json(const RecordedRequest& request) { return write_fields(request); }

// The body is not among the fields, so a "body" member is refused as unknown.
RecordedRequest request_from_json(const Json& json) { return read_fields<RecordedRequest>(json); }

Json credential_json(const SimStorageCredential& credential) { return write_fields(credential); }

SimStorageCredential credential_from_json(const Json& json) {
  return read_fields<SimStorageCredential>(json);
}

Json stored_object_json(const SimStoredObject& object) { return write_fields(object); }

SimStoredObject stored_object_from_json(const Json& json) {
  return read_fields<SimStoredObject>(json);
}

Json object_uploads_json(const SimObjectUploads& uploads) { return write_fields(uploads); }

SimObjectUploads object_uploads_from_json(const Json& json) {
  return read_fields<SimObjectUploads>(json);
}

}  // namespace norta::sim
