// Hikoon's two upload calls: GET /file/getCosToken hands out temporary storage credentials for
// one bucket and folder (which the object store then checks), and POST /legal/upload/saveFile
// registers a stored object and answers its file id.
#include <algorithm>
#include <regex>

#include "sim/routes.h"
#include "sim/sim_state.h"

namespace norta::sim {
namespace {

constexpr std::string_view kTokenPath = "/file/getCosToken";
constexpr std::string_view kSavePath = "/legal/upload/saveFile";
// Half an hour. It sets the expiry and is subtracted again to give the start time.
constexpr std::int64_t kCredentialSeconds = 1800;

// Compiled once, on first use; the initialisation of a local static is thread-safe, which matters
// as handlers run on connection threads. The pattern checks only the shape of the date:
// "albums/material/2024-99-99/x" matches, while a trailing slash does not.
const std::regex& dir_pattern() {
  static const std::regex pattern(R"(albums/material/\d{4}-\d{2}-\d{2}/x)");
  return pattern;
}

SimResponse cos_token(const SimRequest& request, HikoonSim::State& state) {
  if (request.method != "GET") return http_error(405, "method not allowed");
  if (auto refusal = check_standard_headers(request, state)) return *refusal;
  const std::optional<std::string> dir = request.query("dir");
  const std::optional<std::string> type = request.query("type");
  if (!dir || !std::regex_match(*dir, dir_pattern())) {
    return http_error(400, "missing or bad query parameter: dir");
  }
  // An unset optional equals neither text, so a missing type is refused here too, and `*type`
  // below is valid.
  if (type != "material" && type != "abc") {
    return http_error(400, "missing or bad query parameter: type");
  }
  SimStorageCredential credential{
      .secret_id = "AKIDsim" + random_hex(12),
      .secret_key = random_hex(20),
      .session_token = "simtoken_" + random_hex(32),
      .bucket = *type == "abc" ? SIM_CONTRACT_BUCKET : SIM_BUCKET,
      .dir = *dir,
      .expires_at = unix_now() + kCredentialSeconds,
  };
  // The answer copies its values from `credential` before that is moved into the state below.
  Json credentials = Json::object();
  credentials["tmpSecretId"] = credential.secret_id;
  credentials["tmpSecretKey"] = credential.secret_key;
  credentials["sessionToken"] = credential.session_token;
  Json data = Json::object();
  data["credentials"] = std::move(credentials);
  // Derived from the expiry instead of a second clock reading, so the two always lie 1800 seconds
  // apart: expiry 1700001800 gives start 1700000000.
  data["startTime"] = credential.expires_at - kCredentialSeconds;
  data["expiredTime"] = credential.expires_at;
  {
    // The set is stored before the answer is returned, so a client cannot hold credentials that
    // the state does not list yet.
    std::lock_guard lock(state.mutex);
    state.storage_credentials.push_back(std::move(credential));
  }
  return ok_response(std::move(data));
}

// The registration record's members, in order, and whether each is an integer (else a text).
constexpr std::pair<std::string_view, bool> kRecordMembers[] = {
    {"type", true},      {"name", false}, {"kind", true}, {"dir", false}, {"url", false},
    {"location", false}, {"mime", false}, {"size", true}, {"md5", false}};

SimResponse save_file(const SimRequest& request, HikoonSim::State& state) {
  if (request.method != "POST") return http_error(405, "method not allowed");
  if (auto refusal = check_standard_headers(request, state)) return *refusal;
  // Checked on the raw body, because after parsing an escaped character looks the same as a
  // literal one. The cast is needed where char is signed: such bytes would be negative and never
  // reach 0x80.
  if (std::any_of(request.body.begin(), request.body.end(),
                  [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    return http_error(400, "registration body must escape non-ASCII characters");
  }
  Json record;
  try {
    record = parse_json(request.body);
  } catch (const std::exception&) {
    return http_error(400, "registration body is not JSON");
  }
  // The exact size also keeps `index` within kRecordMembers in the loop below.
  if (!record.is_object() || record.size() != std::size(kRecordMembers)) {
    return http_error(400, "registration record must have exactly its nine members");
  }
  std::size_t index = 0;
  for (const auto& [name, value] : record.items()) {
    // Members are compared by position, so order counts: a record that starts with "name" is
    // refused, and the message names the expected "type".
    const auto& [expected, integer] = kRecordMembers[index++];
    if (name != expected || (integer ? !value.is_number_integer() : !value.is_string())) {
      return http_error(400, "bad registration member: " + std::string(expected));
    }
  }
  // The loop has already checked the types, so these conversions do not fail.
  const std::string url = record["url"].get<std::string>();
  const std::string location = record["location"].get<std::string>();
  const std::string dir = record["dir"].get<std::string>();
  // A location has the form bucket + ".cos.ap-shanghai." + rest of host + "/" + key. `cos` is thus
  // the length of the bucket name, and everything after the first slash must equal `url`.
  const std::size_t cos = location.find(".cos." + std::string(SIM_REGION) + ".");
  const std::size_t slash = location.find('/');
  // A location with a scheme in front is refused, as its first slash comes before ".cos.". The "/"
  // added to `dir` stops a folder "a/x" from accepting the key "a/x2/f".
  if (cos == std::string::npos || slash == std::string::npos || slash < cos ||
      location.substr(slash + 1) != url || !url.starts_with(dir + "/")) {
    return http_error(400, "bad registration member: location, url or dir");
  }
  Json data = Json::object();
  {
    // One lock covers the lookup, the id and the record, so ids rise in the same order as the
    // registrations.
    std::lock_guard lock(state.mutex);
    const auto stored = state.stored_objects.find(location.substr(0, cos) + "/" + url);
    // The MD5 is compared as text, and the store keeps lower-case hex, so upper-case digits do not
    // match.
    if (stored == state.stored_objects.end() ||
        stored->second.size != record["size"].get<std::uint64_t>() ||
        stored->second.md5 != record["md5"].get<std::string>()) {
      // A mismatch is answered as an envelope with code 1 instead of an http_error, and uses up no
      // file id.
      return envelope_response(1, "文件不存在或内容不符");
    }
    // The first registration gets 90001. Nothing looks for an earlier one, so registering the same
    // object again gives a new id.
    data["file_id"] = state.next_file_id++;
    state.registrations.push_back(record);
  }
  return ok_response(std::move(data));
}

}  // namespace

// Matches on the path alone: a known path with the wrong method is answered 405 by its handler,
// and nullopt means that the path is neither of these two.
std::optional<SimResponse> handle_upload_route(SimRequest& request, HikoonSim::State& state) {
  if (request.path == kTokenPath) return cos_token(request, state);
  if (request.path == kSavePath) return save_file(request, state);
  return std::nullopt;
}

}  // namespace norta::sim
