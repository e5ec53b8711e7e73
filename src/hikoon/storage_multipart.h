// The object storage requests behind a file upload: the signed request loop of one worker
// thread (`StorageConnection`) and the primitives PUT Object, Initiate Multipart Upload, Upload
// Part, Complete Multipart Upload and Abort Multipart Upload. The orchestration lives in
// StorageClient::upload_file.
//
// A StorageConnection owns one HTTP client and is used by one thread. Every request it sends
// carries "Host", "Content-Length", "x-cos-security-token" and, when given, "Content-Type" and
// "Content-MD5", all of them signed together with every query parameter.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hikoon/storage_client.h"

namespace norta {

struct ObjectRef {
  std::string bucket;
  std::string key;
};

// One part of a multipart upload: its number (from 1) and byte range in the file.
struct PartPlan {
  int number = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct CompletedPart {
  int number = 0;
  std::string etag;  // as the service returned it, quotes included
};

// Splits a file of `file_size` bytes into parts of `part_size` (at least MIN_PART_SIZE), the
// size raised as needed so that there are at most MAX_PART_COUNT parts; the last part may be
// shorter.
std::vector<PartPlan> plan_parts(std::uint64_t file_size, std::uint64_t part_size);

// The text of the first element `name` in `xml` with the five predefined entities decoded, or
// std::nullopt when there is none.
std::optional<std::string> xml_element_text(std::string_view xml, std::string_view name);

class StorageConnection {
 public:
  StorageConnection(const StorageEndpoint& endpoint, const StorageCredentials& credentials,
                    const StorageDependencies& dependencies, const UploadOptions& options);

  struct Call {
    std::string operation;  // names the request in failure texts ("upload part 3")
    std::string method;
    ObjectRef object;
    SignPairs query;  // decoded; a valueless parameter has an empty value
    std::string content_type;
    std::string content_md5;  // base64, or empty
    std::string body;
    std::optional<FileRange> file_body;
    std::chrono::milliseconds timeout{30000};
    std::chrono::milliseconds total_timeout{0};  // none when zero
    HttpRequest::MinimumRate minimum_rate;       // none when bytes_per_second is zero
  };

  // Signs and sends `call`, retrying transient failures as the retry policy says. Returns the
  // 2xx answer; throws StorageError for any other outcome.
  HttpResponse send(const Call& call);

  // A StorageError for `operation` from a non-2xx (or 2xx error) answer.
  StorageError answer_failure(const std::string& operation, const HttpResponse& response) const;

  const UploadOptions& options() const { return options_; }

 private:
  HttpRequest build_request(const Call& call) const;
  std::string without_secrets(std::string_view text) const;

  const StorageEndpoint& endpoint_;
  const StorageCredentials& credentials_;
  const StorageDependencies& dependencies_;
  const UploadOptions& options_;
  std::unique_ptr<HttpClient> client_;
};

// `content_md5`, when given, is the content's MD5; otherwise it is computed from the file.
void put_object(StorageConnection& connection, const ObjectRef& object, const FileRange& content,
                const std::string& content_type, const Md5Digest* content_md5 = nullptr);
// Returns the upload id.
std::string initiate_multipart_upload(StorageConnection& connection, const ObjectRef& object,
                                      const std::string& content_type);
// Returns the part's ETag.
std::string upload_part(StorageConnection& connection, const ObjectRef& object,
                        const std::string& upload_id, const std::filesystem::path& path,
                        const PartPlan& part, const Md5Digest* part_md5 = nullptr);
// `parts` in ascending order. A 200 answer with an error body fails like an error status.
void complete_multipart_upload(StorageConnection& connection, const ObjectRef& object,
                               const std::string& upload_id,
                               const std::vector<CompletedPart>& parts);
void abort_multipart_upload(StorageConnection& connection, const ObjectRef& object,
                            const std::string& upload_id);

}  // namespace norta
