// The WinHTTP implementation of the HTTP client seam: the session and its trust. One request's
// transfer is in winhttp_transfer.cpp, the chain check against a CA file in winhttp_trust.cpp.
//
// One WinHTTP session per client, opened with the system's automatic proxy
// (WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY: the Windows settings, a PAC script or auto-detection;
// WINHTTP_ACCESS_TYPE_DEFAULT_PROXY before Windows 8.1), with WinHTTP's own redirects turned off:
// redirects are followed by the shared loop of http_rules.h, so the origin-bound headers are
// dropped exactly as on Linux. WinHTTP pools connections per host, so a client's requests reuse
// them. Like libcurl, the client connects "localhost" and every "*.localhost" name to the loopback
// address itself (RFC 6761).
//
// TLS: without a CA file WinHTTP verifies the server against the Windows certificate store and
// the host name, and a failure ends the handshake before anything is sent; the cause comes from
// the flags of WinHTTP's secure-failure callback (registered on every session; synchronous
// requests get it too) or from the error code itself. A secure failure without a certificate flag,
// and ERROR_WINHTTP_SECURE_CHANNEL_ERROR without one, is a handshake cut short or garbled: a
// connect failure, retried by callers, as Windows reports a reset handshake that way. With a CA
// file (tests) only the authorities in that file are trusted: WinHTTP's verdict on the issuer is
// set aside and the client verifies the chain itself (winhttp_trust.cpp). The check runs before
// any request that carries the caller's headers or body is sent on the origin: the first request
// to an https origin is preceded by a probe, "HEAD /" with nothing but Host, whose certificate is
// verified; a failure throws TransportError kTls with the cause read from the chain's trust status
// and the SSL policy's verdict, and the real request is never sent. Every request then checks the
// certificate of its own connection again in the SENDING_REQUEST callback (a new pooled connection
// may present another one) and, if it fails, closes the request handle there, which aborts the
// send on Windows.
#include "platform/win/winhttp_client.h"

#include <array>
#include <cstring>

#include "platform/tls_causes.h"
#include "platform/win/win_support.h"

namespace norta::win {
namespace {

CertPtr server_certificate(HINTERNET request) {
  const CERT_CONTEXT* cert = nullptr;
  DWORD size = sizeof cert;
  if (!::WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &size)) {
    return nullptr;
  }
  return CertPtr(cert);
}

}  // namespace

// The failure of a send on `url` (host `host`), from the thread's last error and what the status
// callback saw: a certificate verdict is kTls with its cause; a secure failure without one (a
// handshake cut short or garbled: wine and Windows report those as channel errors) and a
// connection reset before the request went out are connect failures, as libcurl's client reports
// them.
[[noreturn]] void raise_send_failure(const std::string& url, const std::string& host,
                                     const RequestContext& context) {
  const DWORD error = ::GetLastError();
  const std::string detail = winhttp_description(error) + " (" + url + ")";
  std::optional<TlsCause> cause = context.rejected_for;
  if (!cause) cause = tls_cause_of_secure_error(error);
  if (!cause && context.secure_failure) {
    cause = tls_cause_of_secure_failure_flags(*context.secure_failure);
  }
  if (cause) throw TransportError(*cause, host, detail);
  if (context.rejected) throw TransportError(TlsCause::kOther, host, detail);
  const bool channel_only = context.secure_failure.has_value();  // no certificate flag in it
  if (error == ERROR_WINHTTP_CONNECTION_ERROR || error == ERROR_WINHTTP_SECURE_CHANNEL_ERROR ||
      (error == ERROR_WINHTTP_SECURE_FAILURE && channel_only)) {
    throw TransportError(TransportError::Kind::kConnect, detail);
  }
  const TransportError::Kind kind = kind_of(error);
  if (kind == TransportError::Kind::kTls) throw TransportError(TlsCause::kOther, host, detail);
  throw TransportError(kind, detail);
}

WinHttpClient::WinHttpClient(HttpClientOptions options) : options_(std::move(options)) {
  if (!options_.ca_file.empty()) authorities_ = load_authorities(options_.ca_file);
  session_ = open_session();
}

InternetHandle WinHttpClient::open_session() {
  InternetHandle session(::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                       WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) {  // before Windows 8.1: the settings of `netsh winhttp` only
    session = InternetHandle(::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                           WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  }
  if (!session) raise_last("session");
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  ::WinHttpSetOption(session.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
  if (::WinHttpSetStatusCallback(
          session.get(), &WinHttpClient::on_status,
          WINHTTP_CALLBACK_FLAG_SEND_REQUEST | WINHTTP_CALLBACK_FLAG_SECURE_FAILURE,
          0) == WINHTTP_INVALID_STATUS_CALLBACK) {
    raise_last("session");
  }
  return session;
}

void CALLBACK WinHttpClient::on_status(HINTERNET handle, DWORD_PTR context_value, DWORD status,
                                       void* information, DWORD length) {
  if (context_value == 0) return;
  auto* context = reinterpret_cast<RequestContext*>(context_value);
  if (status == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE) {
    DWORD flags = 0;
    if (information != nullptr && length >= sizeof flags) {
      std::memcpy(&flags, information, sizeof flags);
    }
    context->secure_failure = flags;
    return;
  }
  if (status != WINHTTP_CALLBACK_STATUS_SENDING_REQUEST || !context->client->authorities_) return;
  const CertPtr cert = server_certificate(handle);
  const std::optional<TlsCause> failure =
      cert ? context->client->distrust(cert.get(), context->host) : TlsCause::kOther;
  if (!failure) return;
  // Closing the handle here cancels the send (the documented way to refuse a certificate at
  // this point); the request then fails with kTls.
  context->rejected = true;
  context->rejected_for = failure;
  ::WinHttpCloseHandle(handle);
}

std::optional<TlsCause> WinHttpClient::distrust(const CERT_CONTEXT* cert,
                                                const std::wstring& host) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string key(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded);
  key += '\0';
  key += to_utf8(host);
  if (trusted_.count(key) != 0) return std::nullopt;
  const std::optional<TlsCause> failure = chain_failure(cert, authorities_.get(), host);
  if (!failure) trusted_.insert(std::move(key));
  return failure;
}

InternetHandle WinHttpClient::connect(HINTERNET session, const http_rules::UrlParts& url,
                                      const std::string& full_url) {
  const std::string server = is_localhost_name(url.host) ? "127.0.0.1" : url.host;
  InternetHandle connection(::WinHttpConnect(session, to_wide(server).c_str(), url.port, 0));
  if (!connection) raise_last(full_url);
  return connection;
}

HINTERNET WinHttpClient::connection_for(const http_rules::UrlParts& url,
                                        const std::string& full_url) {
  const std::string server = is_localhost_name(url.host) ? "127.0.0.1" : url.host;
  const std::string key = server + ":" + std::to_string(url.port);
  auto found = connections_.find(key);
  if (found == connections_.end()) {
    found = connections_.emplace(key, connect(session_.get(), url, full_url)).first;
  }
  return found->second.get();
}

void WinHttpClient::probe_origin(const http_rules::UrlParts& url, const std::string& full_url) {
  const std::string origin = http_rules::origin_of(full_url);
  if (probed_.count(origin) != 0) return;
  HttpRequest probe;
  probe.url = full_url;
  probe.timeout = std::chrono::milliseconds(10000);
  http_rules::UrlParts root = url;
  root.target = "/";
  InternetHandle handle = open_request(connection_for(url, full_url), root, L"HEAD", probe,
                                       http_rules::TransferWatch(probe, std::nullopt));
  if (is_localhost_name(url.host)) {
    const std::wstring host =
        L"Host: " + to_wide(url.host) + L":" + std::to_wstring(url.port) + L"\r\n";
    ::WinHttpAddRequestHeaders(handle.get(), host.c_str(), static_cast<DWORD>(host.size()),
                               WINHTTP_ADDREQ_FLAG_ADD);
  }
  RequestContext context{this, to_wide(url.host)};
  if (!send_request(handle.get(), 0, context)) {
    if (context.rejected) handle.forget();
    if (!context.rejected && ::GetLastError() == ERROR_WINHTTP_OPERATION_CANCELLED) {
      throw_untrusted(full_url, url.host, TlsCause::kOther);
    }
    raise_send_failure(full_url, url.host, context);
  }
  if (context.rejected) {
    throw_untrusted(full_url, url.host, context.rejected_for.value_or(TlsCause::kOther));
  }
  const CertPtr cert = server_certificate(handle.get());
  const std::optional<TlsCause> failure =
      cert ? distrust(cert.get(), context.host) : TlsCause::kOther;
  if (failure) throw_untrusted(full_url, url.host, *failure);
  if (::WinHttpReceiveResponse(handle.get(), nullptr)) {
    DWORD available = 0;
    std::array<char, 4096> sink{};
    while (::WinHttpQueryDataAvailable(handle.get(), &available) && available > 0) {
      DWORD read = 0;
      if (!::WinHttpReadData(handle.get(), sink.data(), sink.size(), &read) || read == 0) break;
    }
  }
  probed_.insert(origin);
}

void WinHttpClient::throw_untrusted(const std::string& url, const std::string& host,
                                    TlsCause cause) {
  throw TransportError(cause, host,
                       "The server certificate is not valid for this host (" + url + ")");
}

}  // namespace norta::win

namespace norta {

void http_global_init() {}

std::unique_ptr<HttpClient> make_http_client(const HttpClientOptions& options) {
  return std::make_unique<win::WinHttpClient>(options);
}

}  // namespace norta
