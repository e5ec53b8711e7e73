// The outbound HTTP client seam. The Linux build implements it with libcurl (curl_http_client.cpp);
// a Windows implementation sits behind the same interface. Nothing outside src/platform sees
// libcurl.
//
// A client is one session: it reuses connections between its own requests and is used by one
// thread at a time; transfers at once use one client per thread. It speaks HTTP/1.1, follows
// redirects (a bounded number; 301/302 turn a POST into a GET without body, 303 any method but
// HEAD, 307/308 repeat the request), verifies TLS certificates, keeps no cookies, and once a
// redirect leaves the first request's scheme, host and port it no longer sends "Cookie",
// "X-CSRF-TOKEN" or "Authorization".
//
// Proxies: loopback destinations (localhost names, 127.0.0.0/8, ::1) always go direct. Every
// other request takes the system's proxy: on Linux libcurl's standard environment variables
// (https_proxy or HTTPS_PROXY for https, http_proxy for http, all_proxy, and no_proxy for the
// hosts that go direct); on Windows WinHTTP's automatic proxy (the system settings, a PAC script
// or auto-detection, as the browser uses them). A proxy that asks for the Windows login
// (Negotiate or NTLM) is answered with the logged-on user's (WinHTTP's default credentials; on
// Linux libcurl's Kerberos ticket cache for Negotiate, NTLM with an empty name); any other 407
// (Basic, or a login the proxy refuses) ends the request with TransportError
// kProxyAuthentication. A server's 401 is never answered. It sends the given headers as they are
// (an empty value as an empty header) plus the transport's own ("Host", "Accept: */*" when none is
// given, "Content-Length"); a POST gets no "Content-Type" unless one is given.
//
// TLS failures name their cause (TlsCause) in the user's words: a certificate outside its validity
// asks the user to check the computer's date and time; an unknown authority, a certificate for
// another host and a revoked one each say so. libcurl's verdict comes from OpenSSL's verify
// result, WinHTTP's from its secure-failure flags (or, with a CA file, from this client's own
// chain check). A handshake cut short before any verdict is a connect failure, which callers
// retry; a verdict is final. (WinHTTP reports a garbled handshake like one cut short: a connect
// failure there, a kTls of cause kOther with libcurl.)
//
//   auto client = make_http_client(HttpClientOptions{});
//   HttpRequest request;
//   request.url = "http://127.0.0.1:8780/x";
//   HttpResponse response = client->perform(request);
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
  // Bounds connecting and every wait for data (not the whole transfer); TransportError kTimeout.
  std::chrono::milliseconds timeout{30000};
  // For requests that must not reach the server twice (a POST that creates something): sent on a
  // new connection of its own and never resent by the transport. Both transports otherwise send
  // a request again, unasked, when a kept-alive connection turns out closed before any answer
  // came, and that connection may have closed after the server took the request.
  bool send_once = false;
  // When not zero, bounds the whole request, redirects included: a peer that answers a byte at a
  // time, each within `timeout`, is cut off here. TransportError kTimeout with
  // deadline_failure_message.
  std::chrono::milliseconds total_timeout{0};
  // When bytes_per_second is not zero, the transfer fails (TransportError kTimeout with
  // low_rate_failure_message) once the bytes sent and received together over the last `window`
  // fall short of bytes_per_second for each second of it. Checked from `window` after the start.
  struct MinimumRate {
    std::uint64_t bytes_per_second = 0;
    std::chrono::milliseconds window{0};
  };
  MinimumRate minimum_rate;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // of the final response, in order, names as received
  std::string body;
  std::string url;  // the final address after redirects

  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

// Why a TLS connection failed. kClock: the server's certificate is outside its validity (expired
// or not yet valid; usually the computer's clock is wrong); kUntrusted: it does not chain to a
// trusted authority (often a proxy or security software inspecting the connection); kWrongHost:
// it does not name the host; kRevoked: its authority revoked it; kOther: any other handshake
// failure.
enum class TlsCause { kClock, kUntrusted, kWrongHost, kRevoked, kOther };

// The user's text for a TLS failure on the way to `host`. `detail` (the transport's own
// description) is used only for kOther. Never given header values.
std::string tls_failure_message(TlsCause cause, std::string_view host, std::string_view detail);

// The user's text for a request to `host` cut off at its total time-out `limit`, and for a
// transfer to `host` that moved less than `rate` over a window. Never given header values.
std::string deadline_failure_message(std::string_view host, std::chrono::milliseconds limit);
std::string low_rate_failure_message(std::string_view host, const HttpRequest::MinimumRate& rate);

// A transfer that did not produce an HTTP response. what() is the transport's own description
// (the user's text for kTls and kProxyAuthentication), which never includes header values.
class TransportError : public std::runtime_error {
 public:
  // kConnect: no connection, or one cut short (reset, closed) before the TLS handshake reached a
  // verdict on the certificate; retried by callers.
  // kTls: a certificate that failed verification, or a handshake the peer refused or garbled;
  // tls_cause() says which, and what() is the user's text (tls_failure_message). Never retried.
  // kProxyAuthentication: a proxy answered 407; what() is the user's text.
  enum class Kind { kTimeout, kConnect, kTls, kProxyAuthentication, kOther };
  TransportError(Kind kind, const std::string& description)
      : std::runtime_error(description), kind_(kind) {}
  // A kTls failure of `cause` on the way to `host`.
  TransportError(TlsCause cause, std::string_view host, std::string_view detail)
      : std::runtime_error(tls_failure_message(cause, host, detail)),
        kind_(Kind::kTls),
        tls_cause_(cause) {}
  Kind kind() const { return kind_; }
  // Set for kTls failures of a connection (not for an unreadable CA file, say).
  std::optional<TlsCause> tls_cause() const { return tls_cause_; }

 private:
  Kind kind_;
  std::optional<TlsCause> tls_cause_;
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
  std::string ca_file;      // when set, the only trusted authorities; else the system store
  long max_redirects = 10;  // one more redirect fails with TransportError kOther
  std::chrono::milliseconds connect_timeout{30000};  // the smaller of this and request.timeout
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

// Makes the client sessions of one operation. Code that talks to outside services takes one, so
// tests can substitute a fake where a socket adds nothing; an empty factory means
// make_http_client.
using HttpClientFactory = std::function<std::unique_ptr<HttpClient>(const HttpClientOptions&)>;

// Initialises the transport once per process (curl_global_init on Linux). Safe to call more than
// once and from several threads; make_http_client calls it too.
void http_global_init();

// Form-encodes query pairs in order (UTF-8, space as "+").
std::string encode_query(const std::vector<std::pair<std::string, std::string>>& pairs);

// True for "localhost" and every name under ".localhost" (ASCII case ignored): names that always
// mean the loopback address (RFC 6761). `host` is a bare name, without port or brackets.
bool is_localhost_name(std::string_view host);

// True for destinations on this machine: localhost names, IPv4 127.0.0.0/8 and IPv6 ::1 (bare,
// without brackets or port). They never go through a proxy.
bool is_loopback_host(std::string_view host);

// The user's text for a proxy that asks for authentication (HTTP 407) on the way to `host`.
std::string proxy_authentication_message(std::string_view host);

}  // namespace norta
