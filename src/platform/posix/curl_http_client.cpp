// The libcurl implementation of the HTTP client seam.
//
// One easy handle per client: connections are reused between the client's own requests. Every
// request starts from curl_easy_reset (which keeps live connections) and sets all its options
// again. Redirects are followed here, not by libcurl, so that "Cookie", "X-CSRF-TOKEN" and
// "Authorization" are dropped as soon as a redirect leaves the first request's origin (libcurl
// would keep X-CSRF-TOKEN). Proxies: libcurl's own handling of https_proxy, http_proxy,
// all_proxy and no_proxy from the environment, except that loopback destinations always go
// direct; a proxy that asks for Negotiate or NTLM gets the logged-on user's login, any other
// proxy's 407 fails at once (http_client.h). A failed peer
// verification names its cause from OpenSSL's verify result (CURLINFO_SSL_VERIFYRESULT): libcurl
// 7.88 checks the host name itself after a clean chain and then leaves 0 or 1 there.
#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "common/ascii.h"
#include "platform/files.h"
#include "platform/http_client.h"
#include "platform/http_rules.h"
#include "platform/tls_causes.h"

namespace norta {
namespace {

using http_rules::is_blank;

struct EasyCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;
using HeaderList = std::unique_ptr<curl_slist, SlistCleanup>;

// libcurl reports every failed handshake as CURLE_SSL_CONNECT_ERROR, a connection the peer reset
// or closed in the middle of it included. Those are connect failures, as a reset before the
// handshake is; a handshake the peer refused or garbled stays a TLS failure, and certificates
// that fail verification come as CURLE_PEER_FAILED_VERIFICATION. The description tells them
// apart: CURLINFO_OS_ERRNO keeps the error of an earlier transfer on the same handle.
bool handshake_cut_short(std::string_view description) {
  // OpenSSL's SSL_ERROR_SYSCALL without an OS error: the peer closed the connection.
  if (description.find("SSL_ERROR_SYSCALL") != std::string_view::npos) return true;
  for (const int error : {ECONNRESET, ECONNABORTED, EPIPE, ETIMEDOUT, ENETRESET}) {
    if (description.find(std::generic_category().message(error)) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

TransportError::Kind kind_of(CURLcode code, std::string_view description = {}) {
  if (code == CURLE_SSL_CONNECT_ERROR && handshake_cut_short(description)) {
    return TransportError::Kind::kConnect;
  }
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return TransportError::Kind::kTimeout;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return TransportError::Kind::kConnect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return TransportError::Kind::kTls;
    default:
      return TransportError::Kind::kOther;
  }
}

// A request body read by libcurl through CURLOPT_READFUNCTION, from memory or from a byte range
// of a file (never read whole). CURLOPT_SEEKFUNCTION lets libcurl resend it when a reused
// connection turns out to be closed.
class BodySource {
 public:
  explicit BodySource(const HttpRequest& request) {
    if (request.file_body) {
      range_ = *request.file_body;
      file_.emplace(range_.path);  // throws filesystem_error with the system's description
      size_ = range_.length;
      if (!seek_to(0)) throw *failure_;
    } else {
      memory_ = request.body;
      size_ = memory_.size();
    }
  }

  std::uint64_t size() const { return size_; }
  // The file error that aborted the transfer, if any.
  const std::optional<std::filesystem::filesystem_error>& failure() const { return failure_; }

  static size_t on_read(char* buffer, size_t size, size_t count, void* self) {
    return static_cast<BodySource*>(self)->read(buffer, size * count);
  }
  static int on_seek(void* self, curl_off_t offset, int origin) {
    auto* source = static_cast<BodySource*>(self);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > source->size_) {
      return CURL_SEEKFUNC_CANTSEEK;
    }
    return source->seek_to(static_cast<std::uint64_t>(offset)) ? CURL_SEEKFUNC_OK
                                                               : CURL_SEEKFUNC_FAIL;
  }

 private:
  size_t read(char* buffer, size_t capacity) {
    const std::uint64_t left = size_ - position_;
    const size_t wanted = static_cast<size_t>(std::min<std::uint64_t>(left, capacity));
    if (wanted == 0) return 0;
    if (!file_) {
      std::memcpy(buffer, memory_.data() + position_, wanted);
      position_ += wanted;
      return wanted;
    }
    try {
      const size_t got = file_->read(buffer, wanted);
      if (got == 0) {
        failure_.emplace("file ended before the requested range", range_.path,
                         std::make_error_code(std::errc::io_error));
        return CURL_READFUNC_ABORT;
      }
      position_ += got;
      return got;
    } catch (const std::filesystem::filesystem_error& error) {
      failure_.emplace(error);
      return CURL_READFUNC_ABORT;
    }
  }

  bool seek_to(std::uint64_t offset) {
    position_ = offset;
    if (!file_) return true;
    try {
      file_->seek(range_.offset + offset);
      return true;
    } catch (const std::filesystem::filesystem_error& error) {
      failure_.emplace(error);
      return false;
    }
  }

  std::string_view memory_;
  FileRange range_;
  std::optional<FileReader> file_;
  std::uint64_t size_ = 0;
  std::uint64_t position_ = 0;
  std::optional<std::filesystem::filesystem_error> failure_;
};

// Aborts a transfer when neither received nor sent bytes have moved for `limit`: an exact bound
// on every wait for data, which CURLOPT_LOW_SPEED_* (a moving average) is not. It also asks the
// hop's TransferWatch (deadline, minimum rate), which libcurl's own CURLOPT_TIMEOUT_MS backs up
// for the deadline between progress calls.
struct IdleWatch {
  using Clock = std::chrono::steady_clock;
  std::chrono::milliseconds limit;
  http_rules::TransferWatch* transfer = nullptr;
  Clock::time_point last_change = Clock::now();
  curl_off_t last_down = 0;
  curl_off_t last_up = 0;
  bool fired = false;
  http_rules::TransferWatch::Verdict verdict = http_rules::TransferWatch::kGoing;

  static int check(void* self, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto* watch = static_cast<IdleWatch*>(self);
    const auto now = Clock::now();
    watch->verdict = watch->transfer->check(static_cast<std::uint64_t>(down + up), now);
    if (watch->verdict != http_rules::TransferWatch::kGoing) return 1;
    if (down != watch->last_down || up != watch->last_up) {
      watch->last_down = down;
      watch->last_up = up;
      watch->last_change = now;
      return 0;
    }
    if (now - watch->last_change >= watch->limit) {
      watch->fired = true;
      return 1;
    }
    return 0;
  }
};

// Collects the body and the headers of the last response of one transfer (interim 1xx answers
// are replaced by the response that follows them).
struct ResponseSink {
  HttpHeaders headers;
  std::string body;

  static size_t on_body(char* data, size_t size, size_t count, void* self) {
    static_cast<ResponseSink*>(self)->body.append(data, size * count);
    return size * count;
  }

  static size_t on_header(char* data, size_t size, size_t count, void* self) {
    auto* sink = static_cast<ResponseSink*>(self);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      sink->headers.clear();
    } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      // A folded continuation of the previous header's value.
      if (!sink->headers.empty()) {
        sink->headers.back().second += ' ';
        sink->headers.back().second += trim_blanks(line);
      }
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      sink->headers.emplace_back(std::string(line.substr(0, colon)),
                                 std::string(trim_blanks(line.substr(colon + 1))));
    }
    return size * count;
  }

  static std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
  }
};

class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(HttpClientOptions options)
      : options_(std::move(options)), easy_(curl_easy_init()) {
    if (!easy_) throw TransportError(TransportError::Kind::kOther, "cannot create an HTTP session");
  }

  HttpResponse perform(const HttpRequest& request) override {
    const auto deadline = http_rules::deadline_of(request);
    return http_rules::follow_redirects(
        request, options_.max_redirects,
        [this, deadline](const HttpRequest& hop) { return perform_once(hop, deadline); });
  }

 private:
  template <typename Option, typename Value>
  void set(Option option, Value value) {
    const CURLcode code = curl_easy_setopt(easy_.get(), option, value);
    if (code != CURLE_OK) throw TransportError(kind_of(code), curl_easy_strerror(code));
  }

  std::pair<HttpResponse, std::string> perform_once(
      const HttpRequest& request,
      std::optional<http_rules::TransferWatch::Clock::time_point> deadline) {
    const auto url_parts = http_rules::split_url(request.url);
    const std::string host = url_parts ? url_parts->host : request.url;
    http_rules::TransferWatch transfer(request, deadline);
    if (transfer.past_deadline()) transfer.raise(http_rules::TransferWatch::kPastDeadline, host);
    CURL* easy = easy_.get();
    curl_easy_reset(easy);  // keeps the live connections
    error_[0] = '\0';

    set(CURLOPT_ERRORBUFFER, error_);
    set(CURLOPT_URL, request.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_NOSIGNAL, 1L);
    // Request bodies go in blocks of 1 MiB (64 KiB by default): an 8 MiB part then costs eight
    // reads and sends instead of 128.
    set(CURLOPT_UPLOAD_BUFFERSIZE, 1L << 20);
    if (url_parts && is_loopback_host(url_parts->host)) {
      set(CURLOPT_PROXY, "");  // this machine: never through a proxy
    } else {
      // A proxy that asks for the Windows login (Negotiate or NTLM) gets the logged-on user's:
      // an empty name makes libcurl use the Kerberos ticket cache for Negotiate, and send NTLM
      // without a password. Basic, which would need a typed password, stays unanswered. Servers'
      // challenges are never answered (no CURLOPT_HTTPAUTH).
      set(CURLOPT_PROXYAUTH, static_cast<unsigned long>(CURLAUTH_NEGOTIATE | CURLAUTH_NTLM));
      set(CURLOPT_PROXYUSERPWD, ":");
    }
    // libcurl resends a request whose reused connection died before any answer byte ("Connection
    // died, retrying a fresh connect"), even one the server had already taken; on a connection of
    // its own a request is never resent.
    if (request.send_once) set(CURLOPT_FRESH_CONNECT, 1L);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options_.ca_file.empty()) {
      // libcurl keeps its built-in CA folder besides CAINFO unless CAPATH is cleared.
      set(CURLOPT_CAINFO, options_.ca_file.c_str());
      set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    const auto timeout = std::max(request.timeout, std::chrono::milliseconds(1));
    set(CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>(std::min(timeout, options_.connect_timeout).count()));

    if (deadline) {
      set(CURLOPT_TIMEOUT_MS, static_cast<long>(transfer.capped(request.total_timeout).count()));
    }
    IdleWatch idle{.limit = timeout, .transfer = &transfer};
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &IdleWatch::check);
    set(CURLOPT_XFERINFODATA, &idle);

    ResponseSink sink;
    set(CURLOPT_WRITEFUNCTION, &ResponseSink::on_body);
    set(CURLOPT_WRITEDATA, &sink);
    set(CURLOPT_HEADERFUNCTION, &ResponseSink::on_header);
    set(CURLOPT_HEADERDATA, &sink);

    const bool has_body = request.file_body.has_value() || !request.body.empty();
    std::optional<BodySource> body;
    if (request.method == "GET") {
      set(CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      set(CURLOPT_NOBODY, 1L);
    } else if (request.method == "POST" || request.method == "PUT" || has_body) {
      body.emplace(request);
      set(CURLOPT_READFUNCTION, &BodySource::on_read);
      set(CURLOPT_READDATA, &*body);
      set(CURLOPT_SEEKFUNCTION, &BodySource::on_seek);
      set(CURLOPT_SEEKDATA, &*body);
      const auto size = static_cast<curl_off_t>(body->size());
      if (request.method == "POST") {
        set(CURLOPT_POST, 1L);
        set(CURLOPT_POSTFIELDSIZE_LARGE, size);
      } else {
        set(CURLOPT_UPLOAD, 1L);
        set(CURLOPT_INFILESIZE_LARGE, size);
        if (request.method != "PUT") set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
      }
    } else {
      set(CURLOPT_HTTPGET, 1L);
      set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    HeaderList headers;
    const auto append = [&headers](const std::string& line) {
      curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
      if (grown == nullptr) throw std::bad_alloc();
      (void)headers.release();
      headers.reset(grown);
    };
    for (const auto& [name, value] : request.headers) {
      // "Name:" with nothing after it would remove the header; "Name;" sends it empty.
      append(is_blank(value) ? name + ";" : name + ": " + value);
    }
    if (body) append("Expect:");  // no 100-continue round trip before the body
    const bool has_content_type =
        std::any_of(request.headers.begin(), request.headers.end(), [](const auto& header) {
          return equals_ignoring_ascii_case(header.first, "Content-Type");
        });
    // libcurl would label a POST body as a form unless told otherwise; send only what was given.
    if (request.method == "POST" && !has_content_type) append("Content-Type:");
    set(CURLOPT_HTTPHEADER, headers.get());

    const CURLcode code = curl_easy_perform(easy);
    if (code != CURLE_OK) {
      if (body && body->failure()) throw *body->failure();
      if (idle.verdict != http_rules::TransferWatch::kGoing) transfer.raise(idle.verdict, host);
      // libcurl keeps time in whole milliseconds of its own clock, so it may give up a hair
      // before this clock reaches the deadline.
      if (code == CURLE_OPERATION_TIMEDOUT &&
          transfer.past_deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(5))) {
        transfer.raise(http_rules::TransferWatch::kPastDeadline, host);
      }
      if (idle.fired) {
        throw TransportError(TransportError::Kind::kTimeout, "Operation timed out: no data for " +
                                                                 std::to_string(timeout.count()) +
                                                                 " milliseconds");
      }
      long connect_code = 0;
      if (curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connect_code) == CURLE_OK &&
          connect_code == 407) {
        throw TransportError(TransportError::Kind::kProxyAuthentication,
                             proxy_authentication_message(url_parts ? url_parts->host : ""));
      }
      const std::string description = error_[0] ? error_ : curl_easy_strerror(code);
      if (code == CURLE_PEER_FAILED_VERIFICATION) {  // CURLE_SSL_CACERT is the same code
        long verify_result = X509_V_OK;
        curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verify_result);
        throw TransportError(tls_cause_of_verify_result(verify_result), host, description);
      }
      const TransportError::Kind kind = kind_of(code, description);
      if (kind == TransportError::Kind::kTls)
        throw TransportError(TlsCause::kOther, host, description);
      throw TransportError(kind, description);
    }

    HttpResponse response;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int>(status);
    response.url = request.url;
    response.headers = std::move(sink.headers);
    response.body = std::move(sink.body);
    char* redirect = nullptr;
    std::string next_url;
    if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect) {
      next_url = redirect;
    }
    return {std::move(response), std::move(next_url)};
  }

  HttpClientOptions options_;
  EasyHandle easy_;
  char error_[CURL_ERROR_SIZE] = {};
};

}  // namespace

void http_global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) throw TransportError(kind_of(code), curl_easy_strerror(code));
  });
}

std::unique_ptr<HttpClient> make_http_client(const HttpClientOptions& options) {
  http_global_init();
  return std::make_unique<CurlHttpClient>(options);
}

}  // namespace norta
