// The outbound HTTP client seam. The Linux build implements it with libcurl (curl_http_client.cpp);
// a Windows implementation sits behind the same interface. Nothing outside src/platform sees
// libcurl.
//
// A client is one session: it reuses connections between its own requests and is used by one
// thread at a time. It follows redirects (a bounded number), verifies TLS certificates, keeps no
// cookies, and never carries "Cookie" or "X-CSRF-TOKEN" across a redirect to another host.
//
//   auto client = make_http_client(HttpClientOptions{});
//   HttpResponse response = client->perform({.method = "GET", .url = "http://127.0.0.1:8780/x"});
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace norta {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// A body streamed from a byte range of a local file instead of held in memory.
struct FileRange {
  std::filesystem::path path;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;                    // sent when file_body is empty
  std::optional<FileRange> file_body;  // streamed from disk when set
  // Bounds connecting and every wait for data (not the whole transfer).
  std::chrono::milliseconds timeout{30000};
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // of the final response, in order, names as received
  std::string body;
  std::string url;  // the final address after redirects

  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

// A transfer that did not produce an HTTP response. what() is the transport's own description,
// which never includes header values.
class TransportError : public std::runtime_error {
 public:
  enum class Kind { kTimeout, kConnect, kTls, kOther };
  TransportError(Kind kind, const std::string& description)
      : std::runtime_error(description), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// The HTTP client's status failure: "HTTP {status} from {url}".
class HttpStatusError : public std::runtime_error {
 public:
  HttpStatusError(int status, const std::string& url);
  int status() const { return status_; }

 private:
  int status_;
};

// Throws HttpStatusError when response.status is from 400 to 599.
void raise_for_status(const HttpResponse& response);

struct HttpClientOptions {
  std::string ca_file;  // when set, the only trusted authorities; else the system store
  long max_redirects = 10;
  std::chrono::milliseconds connect_timeout{30000};
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Performs one request. Throws TransportError on transport failure, std::invalid_argument when
  // a header name or value holds CR, LF or NUL (before anything is sent). HTTP error statuses are
  // returned, not thrown.
  virtual HttpResponse perform(const HttpRequest& request) = 0;
};

std::unique_ptr<HttpClient> make_http_client(const HttpClientOptions& options);

// Runs once per process, before any client is made (curl_global_init on Linux).
void http_global_init();

// Form-encodes query pairs in order (UTF-8, space as "+").
std::string encode_query(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace norta
