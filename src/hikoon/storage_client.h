// A small client for the object storage's XML API: signed requests with temporary credentials
// and the file upload (one PUT for a small file, a parallel multipart upload for a large one).
//
// A `StorageClient` is made for one upload job from the endpoint and the credentials; it makes
// one HTTP client per worker thread and drops them when the upload ends. Nothing it raises
// carries the credentials. Bodies are streamed from the file, never read whole.
//
//   StorageClient client(StorageEndpoint{"https", "myqcloud.com", "ap-shanghai"}, credentials);
//   client.upload_file("legal-1305250541", "albums/material/2025-03-07/x/0a1b….wav", "take.wav",
//                      "audio/wav");
//
// `upload_file` may be called from any one thread; the client runs its own worker threads for
// the parts and joins them before it returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "hikoon/cos_signer.h"
#include "hikoon/retry_policy.h"
#include "platform/hashing.h"
#include "platform/http_client.h"

namespace norta {

// Where buckets live: "{scheme}://{bucket}.cos.{region}.{domain}/{key}".
struct StorageEndpoint {
  std::string scheme = "https";
  std::string domain = "myqcloud.com";  // may carry a port ("localhost:8780")
  std::string region = "ap-shanghai";

  std::string host(std::string_view bucket) const;  // "{bucket}.cos.{region}.{domain}"
};

// A failed storage request. what() is the client's own description, naming the operation, the
// HTTP status and the service's own error Code and Message, or the transport's description.
class StorageError : public std::runtime_error {
 public:
  StorageError(const std::string& description, int http_status, std::string code,
               std::string service_message)
      : std::runtime_error(description),
        http_status_(http_status),
        code_(std::move(code)),
        service_message_(std::move(service_message)) {}

  int http_status() const { return http_status_; }   // 0 when no HTTP answer arrived
  const std::string& code() const { return code_; }  // the service's <Code>, or ""
  const std::string& service_message() const { return service_message_; }

 private:
  int http_status_;
  std::string code_;
  std::string service_message_;
};

struct UploadOptions {
  // Files up to this size go in one PUT; larger ones as a multipart upload.
  std::uint64_t multipart_threshold = std::uint64_t{16} << 20;
  // Part size; raised for files that would need more than MAX_PART_COUNT parts.
  std::uint64_t part_size = std::uint64_t{8} << 20;
  int max_parts_in_flight = 5;
  // Each part is hashed and sent with "Content-MD5", which the service checks.
  bool send_content_md5 = true;
  RetryPolicy retry;
  std::chrono::milliseconds request_timeout{30000};
  // Every request but the complete fails (TransportError kTimeout, then retried as the policy
  // says) once it moves less than this over a window: a peer that trickles its answer, each byte
  // within request_timeout, would otherwise hold the upload, and the draft job with its request
  // body, for as long as it likes. 1 KiB/s over 60 s: a slow office uplink of 256 kbit/s shared
  // by five parts in flight still moves about 6 KiB/s on each connection, so only a trickle falls
  // below it; and the window is longer than request_timeout, so plain silence stays the
  // time-out's.
  HttpRequest::MinimumRate minimum_rate{1024, std::chrono::milliseconds(60000)};
  // The service answers a complete request at once and keeps the connection alive while it
  // merges the parts (a few bytes now and then, far below any minimum rate), so this only bounds
  // each silence, and the complete as a whole ends after complete_deadline.
  std::chrono::milliseconds complete_timeout{120000};
  std::chrono::milliseconds complete_deadline{240000};
  // Told the size of each part (or of a file sent in one PUT) once the service has stored it,
  // from the client's worker threads, possibly from several at once. Empty: nobody is told.
  std::function<void(std::uint64_t bytes)> on_bytes_stored;
};

inline constexpr std::uint64_t MAX_PART_COUNT = 10000;
inline constexpr std::uint64_t MIN_PART_SIZE = std::uint64_t{1} << 20;

// The size of the parts a file of `file_size` bytes is sent in: 0 when it goes in one PUT, else
// the part size raised as needed so that there are at most MAX_PART_COUNT parts (the last part
// may be shorter). Digests computed ahead for this size spare the client reading the file twice.
std::uint64_t storage_part_size(std::uint64_t file_size, const UploadOptions& options);

// What the client needs from the outside world; every member has a working default.
struct StorageDependencies {
  // Makes the HTTP client of one worker thread.
  std::function<std::unique_ptr<HttpClient>()> make_client;
  // Unix seconds now; the signatures are valid from a minute before to an hour after.
  std::function<std::int64_t()> now;
  Sleeper sleep;
};

// True for "localhost" and "*.localhost", with or without a port: names that libcurl resolves to
// loopback by itself (hikoon-sim's storage).
bool is_loopback_storage_domain(std::string_view domain);

class StorageClient {
 public:
  // Throws std::invalid_argument for a scheme other than "https", except "http" with a loopback
  // storage domain: storage requests carry the credentials.
  StorageClient(StorageEndpoint endpoint, StorageCredentials credentials,
                StorageDependencies dependencies = {}, UploadOptions options = {});

  // Uploads the whole file at `path` to `bucket`/`key` with "Content-Type" `content_type`.
  // A multipart upload that fails is aborted. Throws StorageError, or the file system's failure
  // when the file cannot be read. `digests`, when given and made for storage_part_size of the
  // file, supply every Content-MD5, so the file is not read to hash it.
  void upload_file(const std::string& bucket, const std::string& key,
                   const std::filesystem::path& path, const std::string& content_type,
                   const FileDigests* digests = nullptr);

  const UploadOptions& options() const { return options_; }

 private:
  StorageEndpoint endpoint_;
  StorageCredentials credentials_;
  StorageDependencies dependencies_;
  UploadOptions options_;
};

}  // namespace norta
