// The upload and object store routes' part of the simulator state (members of HikoonSim::State):
// the temporary credentials handed out, the objects stored, the multipart uploads in progress and
// the file registrations. Guarded by State::mutex like every other member; a multipart upload has
// its own mutex for the hashing of its parts, so that parts of one upload arrive in parallel.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "platform/hashing.h"

namespace norta::sim {

// The only buckets and region the simulated store serves.
inline constexpr const char* SIM_BUCKET = "legal-1305250541";
inline constexpr const char* SIM_CONTRACT_BUCKET = "legal-online-1305250541";
inline constexpr const char* SIM_REGION = "ap-shanghai";

// One set of temporary credentials from GET /file/getCosToken, valid for `bucket` and keys
// under `dir` + "/" until `expires_at` (Unix seconds).
struct SimStorageCredential {
  std::string secret_id;
  std::string secret_key;
  std::string session_token;
  std::string bucket;
  std::string dir;
  std::int64_t expires_at = 0;
};

// What the store keeps of an object: never its bytes.
struct SimStoredObject {
  std::uint64_t size = 0;
  std::string md5;  // of the whole content, 32 lower-case hex digits
  std::string content_type;
  int part_count = 0;  // 0 for a single PUT
};

struct SimUploadedPart {
  std::uint64_t size = 0;
  std::string md5;  // hex; the part's ETag is it in double quotes
};

// A multipart upload in progress. The whole object's MD5 runs over the parts in number order:
// a part that arrives before its predecessors waits in `waiting` (parts are bounded in number
// by the client's parallelism); a part sent again after it was hashed spoils the running MD5.
struct SimMultipartUpload {
  std::string bucket;
  std::string key;
  std::string content_type;
  std::mutex mutex;  // guards the members below
  std::map<int, SimUploadedPart> parts;
  Md5 running;
  int next_to_hash = 1;
  std::map<int, std::string> waiting;
  bool running_valid = true;
};

// Part uploads of one upload id between the arrival of their header and their answer.
struct SimPartsInFlight {
  int now = 0;
  int peak = 0;
};

// The multipart uploads of one object (bucket and key), as the store saw them.
struct SimObjectUploads {
  int initiated = 0;
  int in_progress = 0;  // initiated, neither completed nor aborted
  int aborted = 0;
  // For each upload that had a part, in order of initiation: the most part uploads in flight at
  // once (from the arrival of a part's header to its answer).
  std::vector<int> peak_parts_in_flight;
};

}  // namespace norta::sim
