#include "hikoon/storage_client.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "hikoon/storage_multipart.h"

namespace norta {
namespace {

// Uploads `parts` with at most options.max_parts_in_flight worker threads, each with its own
// connection. The first failure stops the workers from taking new parts and is rethrown once
// all of them have stopped.
std::vector<CompletedPart> upload_parts(
    const StorageEndpoint& endpoint, const StorageCredentials& credentials,
    const StorageDependencies& dependencies, const UploadOptions& options, const ObjectRef& object,
    const std::string& upload_id, const std::filesystem::path& path,
    const std::vector<PartPlan>& parts, const FileDigests* digests) {
  std::vector<CompletedPart> completed(parts.size());
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex error_mutex;
  std::exception_ptr first_error;

  const auto worker = [&] {
    try {
      StorageConnection connection(endpoint, credentials, dependencies, options);
      while (!failed.load()) {
        const std::size_t index = next.fetch_add(1);
        if (index >= parts.size()) break;
        const Md5Digest* known = digests ? &digests->parts[index] : nullptr;
        completed[index] = {parts[index].number,
                            upload_part(connection, object, upload_id, path, parts[index], known)};
        if (options.on_bytes_stored) options.on_bytes_stored(parts[index].length);
      }
    } catch (...) {
      std::lock_guard lock(error_mutex);
      if (!first_error) first_error = std::current_exception();
      failed.store(true);
    }
  };

  const std::size_t thread_count = std::min<std::size_t>(
      parts.size(), static_cast<std::size_t>(std::max(1, options.max_parts_in_flight)));
  std::vector<std::thread> threads;
  try {
    for (std::size_t i = 0; i < thread_count; ++i) threads.emplace_back(worker);
  } catch (...) {
    failed.store(true);
    for (std::thread& thread : threads) thread.join();
    throw;
  }
  for (std::thread& thread : threads) thread.join();
  if (first_error) std::rethrow_exception(first_error);
  return completed;
}

}  // namespace

std::uint64_t storage_part_size(std::uint64_t file_size, const UploadOptions& options) {
  if (file_size <= options.multipart_threshold) return 0;
  return std::max(
      {options.part_size, MIN_PART_SIZE, (file_size + MAX_PART_COUNT - 1) / MAX_PART_COUNT});
}

bool is_loopback_storage_domain(std::string_view domain) {
  return is_localhost_name(domain.substr(0, domain.rfind(':')));
}

std::string StorageEndpoint::host(std::string_view bucket) const {
  return std::string(bucket) + ".cos." + region + "." + domain;
}

StorageClient::StorageClient(StorageEndpoint endpoint, StorageCredentials credentials,
                             StorageDependencies dependencies, UploadOptions options)
    : endpoint_(std::move(endpoint)),
      credentials_(std::move(credentials)),
      dependencies_(std::move(dependencies)),
      options_(std::move(options)) {
  if (endpoint_.scheme != "https" &&
      !(endpoint_.scheme == "http" && is_loopback_storage_domain(endpoint_.domain))) {
    throw std::invalid_argument("object storage over " + endpoint_.scheme +
                                " is refused for the domain " + endpoint_.domain +
                                ": only https, or http to a loopback domain");
  }
  if (!dependencies_.make_client) {
    dependencies_.make_client = [] { return make_http_client(HttpClientOptions{}); };
  }
  if (!dependencies_.now) {
    dependencies_.now = [] {
      return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count());
    };
  }
  if (!dependencies_.sleep) {
    dependencies_.sleep = [](std::chrono::milliseconds delay) {
      std::this_thread::sleep_for(delay);
    };
  }
}

void StorageClient::upload_file(const std::string& bucket, const std::string& key,
                                const std::filesystem::path& path, const std::string& content_type,
                                const FileDigests* digests) {
  const std::uint64_t size = std::filesystem::file_size(path);
  const ObjectRef object{bucket, key};
  StorageConnection connection(endpoint_, credentials_, dependencies_, options_);
  const std::uint64_t part_size = storage_part_size(size, options_);
  if (part_size == 0) {
    put_object(connection, object, FileRange{path, 0, size}, content_type,
               digests ? &digests->content : nullptr);
    if (options_.on_bytes_stored) options_.on_bytes_stored(size);
    return;
  }
  const std::vector<PartPlan> parts = plan_parts(size, part_size);
  // Digests made for another part size are of no use here.
  if (digests && (digests->part_size != part_size || digests->parts.size() != parts.size())) {
    digests = nullptr;
  }
  const std::string upload_id = initiate_multipart_upload(connection, object, content_type);
  try {
    const std::vector<CompletedPart> completed = upload_parts(
        endpoint_, credentials_, dependencies_, options_, object, upload_id, path, parts, digests);
    complete_multipart_upload(connection, object, upload_id, completed);
  } catch (...) {
    // Parts of an upload that is neither completed nor aborted stay stored (and billed).
    try {
      abort_multipart_upload(connection, object, upload_id);
    } catch (const std::exception&) {
      // The upload's own failure is the one to report.
    }
    throw;
  }
}

}  // namespace norta
