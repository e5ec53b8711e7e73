// The WinHTTP client behind the HTTP client seam, shared by its parts: the session and its trust
// (winhttp_client.cpp), the chain check against a CA file (winhttp_trust.cpp) and one request's
// transfer (winhttp_transfer.cpp). Internal to src/platform/win.
//
// A client is used from one thread at a time; WinHTTP's status callback may run on a WinHTTP
// thread, so what it shares with the caller (the trusted verdicts) is guarded by a mutex.
#pragma once

#include <winsock2.h>

#include <windows.h>

#include <wincrypt.h>
#include <winhttp.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "platform/http_client.h"
#include "platform/http_rules.h"

namespace norta::win {

class InternetHandle {
 public:
  InternetHandle() = default;
  explicit InternetHandle(HINTERNET handle) : handle_(handle) {}
  ~InternetHandle() { reset(); }
  InternetHandle(InternetHandle&& other) noexcept
      : handle_(std::exchange(other.handle_, nullptr)) {}
  InternetHandle& operator=(InternetHandle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  HINTERNET get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  // For a handle that was closed elsewhere (in the status callback).
  void forget() { handle_ = nullptr; }
  void reset() {
    if (handle_ != nullptr) ::WinHttpCloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HINTERNET handle_ = nullptr;
};

struct CertFree {
  void operator()(const CERT_CONTEXT* cert) const { ::CertFreeCertificateContext(cert); }
};
struct StoreClose {
  void operator()(void* store) const { ::CertCloseStore(static_cast<HCERTSTORE>(store), 0); }
};
struct ChainFree {
  void operator()(const CERT_CHAIN_CONTEXT* chain) const { ::CertFreeCertificateChain(chain); }
};
using CertPtr = std::unique_ptr<const CERT_CONTEXT, CertFree>;
using StorePtr = std::unique_ptr<void, StoreClose>;
using ChainPtr = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFree>;

// The description of a WinHTTP (or Win32) error, and the TransportError kind it maps to.
std::string winhttp_description(DWORD error);
TransportError::Kind kind_of(DWORD error);

// Throws the TransportError of the thread's last error, naming `url`.
[[noreturn]] void raise_last(const std::string& url);

// The authorities of a PEM file, in an in-memory store. Throws TransportError kTls when the file
// cannot be read or holds no certificate.
StorePtr load_authorities(const std::string& ca_file);

// Why `server` is not trusted: nullopt when it chains up to one of the authorities in
// `authorities` and names `host`.
std::optional<TlsCause> chain_failure(const CERT_CONTEXT* server, HCERTSTORE authorities,
                                      const std::wstring& host);

class WinHttpClient;

// What the status callback needs, reached through the request handle's context value.
struct RequestContext {
  WinHttpClient* client = nullptr;
  std::wstring host;
  bool rejected = false;  // the connection's certificate failed; the handle was closed
  std::optional<TlsCause> rejected_for{};
  std::optional<DWORD> secure_failure{};  // the flags of WinHTTP's secure-failure callback
};

// Throws the failure of a send on `url` (host `host`), from the thread's last error and what the
// status callback saw.
[[noreturn]] void raise_send_failure(const std::string& url, const std::string& host,
                                     const RequestContext& context);

// Sends the request head (answering a request for a client certificate with none); false with the
// thread's last error set when it fails.
bool send_request(HINTERNET handle, DWORD body_size, RequestContext& context);

class WinHttpClient final : public HttpClient {
 public:
  explicit WinHttpClient(HttpClientOptions options);
  HttpResponse perform(const HttpRequest& request) override;

 private:
  static void CALLBACK on_status(HINTERNET handle, DWORD_PTR context_value, DWORD status,
                                 void* information, DWORD length);
  // Why the certificate is not trusted for the host (it must chain to the CA file and name the
  // host), or nullopt; trusted verdicts are remembered.
  std::optional<TlsCause> distrust(const CERT_CONTEXT* cert, const std::wstring& host);
  // A WinHTTP session with the automatic proxy, WinHTTP's redirects off and on_status registered.
  InternetHandle open_session();
  InternetHandle open_request(HINTERNET connection, const http_rules::UrlParts& url,
                              const std::wstring& method, const HttpRequest& request,
                              const http_rules::TransferWatch& watch);
  static InternetHandle connect(HINTERNET session, const http_rules::UrlParts& url,
                                const std::string& full_url);
  // The pooled connection handle of the client's session for the URL's server.
  HINTERNET connection_for(const http_rules::UrlParts& url, const std::string& full_url);
  // "HEAD /" with nothing but Host, so the certificate of a new https origin is verified before
  // any request with the caller's headers or body goes to it.
  void probe_origin(const http_rules::UrlParts& url, const std::string& full_url);
  [[noreturn]] static void throw_untrusted(const std::string& url, const std::string& host,
                                           TlsCause cause);
  std::pair<HttpResponse, std::string> perform_once(
      const HttpRequest& request,
      std::optional<http_rules::TransferWatch::Clock::time_point> deadline);
  // The rest of perform_once once the request is open: its head, body and answer.
  std::pair<HttpResponse, std::string> transfer(const HttpRequest& request,
                                                const http_rules::UrlParts& url,
                                                http_rules::TransferWatch& watch);

  HttpClientOptions options_;
  InternetHandle session_;
  std::map<std::string, InternetHandle> connections_;
  StorePtr authorities_;
  std::set<std::string> probed_;
  std::mutex mutex_;  // guards trusted_: the callback may run on a WinHTTP thread
  std::set<std::string> trusted_;
};

}  // namespace norta::win
