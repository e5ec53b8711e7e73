// The WinHTTP implementation of the HTTP client seam.
//
// One WinHTTP session per client, opened with the system's automatic proxy
// (WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY: the Windows settings, a PAC script or auto-detection;
// WINHTTP_ACCESS_TYPE_DEFAULT_PROXY before Windows 8.1), loopback requests set to go direct, with
// WinHTTP's own redirects, cookies and authentication turned off (a proxy's 407 thus comes back
// as the answer and fails at once): redirects are followed by the
// shared loop of http_rules.h, so the origin-bound headers are dropped exactly as on Linux.
// WinHTTP pools connections per host, so a client's requests reuse them. Like libcurl, the client
// sends "localhost" and every "*.localhost" name to the loopback address itself (RFC 6761), with
// the name kept in the Host header and the certificate check. Connect, send and every
// receive wait are bounded by WinHttpSetTimeouts. Bodies (memory or a byte range of a file) are
// written with WinHttpWriteData after the request head, in blocks of 64 KiB. Header names and
// values cross into WinHTTP byte for character (Latin-1), so their bytes go out unchanged.
//
// TLS: without a CA file WinHTTP verifies the server against the Windows certificate store and
// the host name, and a failure ends the handshake before anything is sent; the cause comes from
// the flags of WinHTTP's secure-failure callback (registered on every session; synchronous
// requests get it too) or from the error code itself. A secure failure without a certificate flag,
// and ERROR_WINHTTP_SECURE_CHANNEL_ERROR without one, is a handshake cut short or garbled: a
// connect failure, retried by callers, as Windows reports a reset handshake that way. A server that
// asks for a client certificate makes WinHTTP fail the send with
// ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED; the request is sent once more saying it has none
// (WINHTTP_NO_CLIENT_CERT_CONTEXT). With a CA file (tests) only the authorities in that file are
// trusted. WinHTTP cannot be given its own trust anchors, so its verdict on the issuer is set aside
// (SECURITY_FLAG_IGNORE_*) and this client verifies the chain itself: CertGetCertificateChain with
// the file's certificates as the only extra store, the chain's root must be one of them, no chain
// error but the untrusted root is accepted, and
// CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL) checks the host name. The check runs
// before any request that carries the caller's headers or body is sent on the origin: the first
// request to an https origin is preceded by a probe, "HEAD /" with nothing but Host, whose
// certificate is verified; a failure throws TransportError kTls with the cause read from the
// chain's trust status and the SSL policy's verdict, and the real request is never sent. Every
// request then checks the certificate of its own connection again in the SENDING_REQUEST callback
// (a new pooled connection may present another one) and, if it fails, closes the request handle
// there, which aborts the send on Windows.
#include <winsock2.h>

#include <ws2tcpip.h>

#include <windows.h>

#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>

#include "common/ascii.h"
#include "platform/files.h"
#include "platform/http_client.h"
#include "platform/http_rules.h"
#include "platform/tls_causes.h"
#include "platform/win/win_support.h"

namespace norta {
namespace {

// The send time-out bounds each WinHttpWriteData call, so a block is what a slow uplink shared by
// several parts must move within it: 64 KiB takes 2 s even at 32 KB/s.
constexpr std::size_t BODY_BLOCK_BYTES = 64 << 10;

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

std::string winhttp_description(DWORD error) {
  switch (error) {
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT:
      return "The operation timed out";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "Could not connect to the server";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "The server name could not be resolved";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "The connection with the server was reset or terminated";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "The server certificate is not valid (TLS verification failed)";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "The server response could not be parsed";
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return "The operation was cancelled";
    default:
      if (error >= WINHTTP_ERROR_BASE && error <= WINHTTP_ERROR_LAST) {
        return "WinHTTP error " + std::to_string(error);
      }
      return win::describe(error);
  }
}

TransportError::Kind kind_of(DWORD error) {
  switch (error) {
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT:  // wine reports a receive time-out as the socket's error
      return TransportError::Kind::kTimeout;
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
    case WSAECONNREFUSED:
      return TransportError::Kind::kConnect;
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
      return TransportError::Kind::kTls;
    default:
      return TransportError::Kind::kOther;
  }
}

[[noreturn]] void raise_last(const std::string& url) {
  const DWORD error = ::GetLastError();
  throw TransportError(kind_of(error), winhttp_description(error) + " (" + url + ")");
}

// The authorities of a PEM file, in an in-memory store.
StorePtr load_authorities(const std::string& ca_file) {
  std::string pem;
  try {
    pem = read_file_bytes(path_from_utf8(ca_file));
  } catch (const std::exception& error) {
    throw TransportError(TransportError::Kind::kTls,
                         std::string("cannot read the CA file: ") + error.what());
  }
  StorePtr store(::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
  if (!store) throw TransportError(TransportError::Kind::kTls, "cannot open a certificate store");
  static constexpr std::string_view BEGIN = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view END = "-----END CERTIFICATE-----";
  int added = 0;
  for (std::size_t at = pem.find(BEGIN); at != std::string::npos; at = pem.find(BEGIN, at)) {
    const std::size_t end = pem.find(END, at);
    if (end == std::string::npos) break;
    const std::string block = pem.substr(at, end + END.size() - at);
    DWORD size = 0;
    if (::CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()),
                               CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
      std::vector<BYTE> der(size);
      if (::CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()),
                                 CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr) &&
          ::CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, der.data(), size,
                                             CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
        ++added;
      }
    }
    at = end;
  }
  if (added == 0) {
    throw TransportError(TransportError::Kind::kTls, "no certificate in the CA file " + ca_file);
  }
  return store;
}

bool same_certificate(const CERT_CONTEXT* a, const CERT_CONTEXT* b) {
  return a->cbCertEncoded == b->cbCertEncoded &&
         std::equal(a->pbCertEncoded, a->pbCertEncoded + a->cbCertEncoded, b->pbCertEncoded);
}

// The bytes of an IPv4 or IPv6 address literal, or nullopt for a name.
std::optional<std::vector<BYTE>> ip_address_bytes(const std::wstring& host) {
  IN_ADDR v4{};
  if (::InetPtonW(AF_INET, host.c_str(), &v4) == 1) {
    const auto* bytes = reinterpret_cast<const BYTE*>(&v4);
    return std::vector<BYTE>(bytes, bytes + sizeof v4);
  }
  IN6_ADDR v6{};
  if (::InetPtonW(AF_INET6, host.c_str(), &v6) == 1) {
    const auto* bytes = reinterpret_cast<const BYTE*>(&v6);
    return std::vector<BYTE>(bytes, bytes + sizeof v6);
  }
  return std::nullopt;
}

// True when the certificate's subject alternative names hold the address.
bool names_address(const CERT_CONTEXT* server, const std::vector<BYTE>& address) {
  const CERT_EXTENSION* extension = ::CertFindExtension(
      szOID_SUBJECT_ALT_NAME2, server->pCertInfo->cExtension, server->pCertInfo->rgExtension);
  if (extension == nullptr) return false;
  CERT_ALT_NAME_INFO* names = nullptr;
  DWORD size = 0;
  if (!::CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData,
                             extension->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &names,
                             &size)) {
    return false;
  }
  const std::unique_ptr<void, win::LocalFreeDeleter> owner(names);
  for (DWORD i = 0; i < names->cAltEntry; ++i) {
    const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
    if (entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS &&
        entry.IPAddress.cbData == address.size() &&
        std::equal(address.begin(), address.end(), entry.IPAddress.pbData)) {
      return true;
    }
  }
  return false;
}

// Why `server` is not trusted: nullopt when it chains up to one of the authorities in
// `authorities` and names `host`.
std::optional<TlsCause> chain_failure(const CERT_CONTEXT* server, HCERTSTORE authorities,
                                      const std::wstring& host) {
  // The authorities and the intermediates the server sent, as the only extra certificates.
  StorePtr extra(::CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
  if (!extra) return TlsCause::kOther;
  ::CertAddStoreToCollection(extra.get(), authorities, 0, 0);
  if (server->hCertStore != nullptr) {
    ::CertAddStoreToCollection(extra.get(), server->hCertStore, 0, 0);
  }
  CERT_CHAIN_PARA parameters{};
  parameters.cbSize = sizeof parameters;
  LPSTR server_auth = const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH);
  parameters.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  parameters.RequestedUsage.Usage.cUsageIdentifier = 1;
  parameters.RequestedUsage.Usage.rgpszUsageIdentifier = &server_auth;
  const CERT_CHAIN_CONTEXT* raw_chain = nullptr;
  if (!::CertGetCertificateChain(nullptr, server, nullptr, extra.get(), &parameters, 0, nullptr,
                                 &raw_chain)) {
    return TlsCause::kOther;
  }
  const ChainPtr chain(raw_chain);
  const DWORD allowed = CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_REVOCATION_STATUS_UNKNOWN |
                        CERT_TRUST_IS_OFFLINE_REVOCATION;
  if (const DWORD errors = chain->TrustStatus.dwErrorStatus & ~allowed; errors != 0) {
    return tls_cause_of_chain_errors(errors);
  }
  if (chain->cChain == 0 || chain->rgpChain[0]->cElement == 0) return TlsCause::kUntrusted;
  const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
  const CERT_CONTEXT* root = simple->rgpElement[simple->cElement - 1]->pCertContext;
  bool root_is_ours = false;
  for (const CERT_CONTEXT* authority = ::CertEnumCertificatesInStore(authorities, nullptr);
       authority != nullptr; authority = ::CertEnumCertificatesInStore(authorities, authority)) {
    if (same_certificate(authority, root)) {
      root_is_ours = true;
      ::CertFreeCertificateContext(authority);
      break;
    }
  }
  if (!root_is_ours) return TlsCause::kUntrusted;

  // An address is matched against the certificate's IP address entries here; the SSL policy
  // checks names (wildcards included) and, without a name, everything else.
  const std::optional<std::vector<BYTE>> address = ip_address_bytes(host);
  if (address && !names_address(server, *address)) return TlsCause::kWrongHost;
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.fdwChecks = SECURITY_FLAG_IGNORE_UNKNOWN_CA;  // the root is ours, checked above
  ssl.pwszServerName = address ? nullptr : const_cast<wchar_t*>(host.c_str());
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status)) {
    return TlsCause::kOther;
  }
  if (status.dwError != 0) return tls_cause_of_ssl_policy_error(status.dwError);
  return std::nullopt;
}

// Header text as WinHTTP takes it: each byte one character (U+0000 to U+00FF), so the bytes
// WinHTTP puts on the wire are the caller's, as libcurl sends them. UTF-8 read as UTF-8 would be
// re-encoded, and a lone 0xE9 would be refused.
std::wstring header_text(std::string_view bytes) {
  std::wstring text;
  text.reserve(bytes.size());
  for (const char c : bytes) text += static_cast<wchar_t>(static_cast<unsigned char>(c));
  return text;
}

// Header text as WinHTTP hands it over: characters up to U+00FF are the received bytes.
std::string header_bytes(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t c : text) {
    if (c <= 0xFF) {
      out += static_cast<char>(c);
    } else {
      out += win::to_utf8(std::wstring_view(&c, 1));
    }
  }
  return out;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

HttpHeaders parse_raw_headers(const std::string& raw) {
  HttpHeaders headers;
  std::size_t at = raw.find("\r\n");  // after the status line
  while (at != std::string::npos && at + 2 < raw.size()) {
    const std::size_t start = at + 2;
    const std::size_t end = raw.find("\r\n", start);
    const std::string_view line(raw.data() + start,
                                (end == std::string::npos ? raw.size() : end) - start);
    at = end;
    if (line.empty()) continue;
    if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
      headers.back().second += ' ';
      headers.back().second += trim_blanks(line);
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    headers.emplace_back(std::string(line.substr(0, colon)),
                         std::string(trim_blanks(line.substr(colon + 1))));
  }
  return headers;
}

class WinHttpClient;

CertPtr server_certificate(HINTERNET request) {
  const CERT_CONTEXT* cert = nullptr;
  DWORD size = sizeof cert;
  if (!::WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &size)) {
    return nullptr;
  }
  return CertPtr(cert);
}

// What the status callback needs, reached through the request handle's context value.
struct RequestContext {
  WinHttpClient* client = nullptr;
  std::wstring host;
  bool rejected = false;  // the connection's certificate failed; the handle was closed
  std::optional<TlsCause> rejected_for{};
  std::optional<DWORD> secure_failure{};  // the flags of WinHTTP's secure-failure callback
};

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

// Sends the request head. A server that asks for a client certificate makes WinHTTP fail the send
// with ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED; the client has none to give, says so and sends once
// more.
bool send_request(HINTERNET handle, DWORD body_size, RequestContext& context) {
  for (int attempt = 0;; ++attempt) {
    if (::WinHttpSendRequest(handle, WINHTTP_NO_ADDITIONAL_HEADERS, 0, nullptr, 0, body_size,
                             reinterpret_cast<DWORD_PTR>(&context))) {
      return true;
    }
    if (attempt > 0 || context.rejected ||
        ::GetLastError() != ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED) {
      return false;
    }
    ::WinHttpSetOption(handle, WINHTTP_OPTION_CLIENT_CERT_CONTEXT, WINHTTP_NO_CLIENT_CERT_CONTEXT,
                       0);
  }
}

class WinHttpClient final : public HttpClient {
 public:
  explicit WinHttpClient(HttpClientOptions options) : options_(std::move(options)) {
    session_ = InternetHandle(::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                            WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session_) {  // before Windows 8.1: the settings of `netsh winhttp` only
      session_ = InternetHandle(::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                              WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    }
    if (!session_) raise_last("session");
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    ::WinHttpSetOption(session_.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
    if (!options_.ca_file.empty()) authorities_ = load_authorities(options_.ca_file);
    if (::WinHttpSetStatusCallback(
            session_.get(), &WinHttpClient::on_status,
            WINHTTP_CALLBACK_FLAG_SEND_REQUEST | WINHTTP_CALLBACK_FLAG_SECURE_FAILURE,
            0) == WINHTTP_INVALID_STATUS_CALLBACK) {
      raise_last("session");
    }
  }

  HttpResponse perform(const HttpRequest& request) override {
    return http_rules::follow_redirects(
        request, options_.max_redirects,
        [this](const HttpRequest& hop) { return perform_once(hop); });
  }

 private:
  static void CALLBACK on_status(HINTERNET handle, DWORD_PTR context_value, DWORD status,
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

  // Why the certificate is not trusted for the host (it must chain to the CA file and name the
  // host), or nullopt; trusted verdicts are remembered.
  std::optional<TlsCause> distrust(const CERT_CONTEXT* cert, const std::wstring& host) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string key(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded);
    key += '\0';
    key += win::to_utf8(host);
    if (trusted_.count(key) != 0) return std::nullopt;
    const std::optional<TlsCause> failure = chain_failure(cert, authorities_.get(), host);
    if (!failure) trusted_.insert(std::move(key));
    return failure;
  }

  InternetHandle open_request(HINTERNET connection, const http_rules::UrlParts& url,
                              const std::wstring& method, const HttpRequest& request) {
    const DWORD flags = (url.scheme == "https" ? WINHTTP_FLAG_SECURE : 0) |
                        WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
    InternetHandle handle(
        ::WinHttpOpenRequest(connection, method.c_str(), win::to_wide(url.target).c_str(), nullptr,
                             WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
    if (!handle) raise_last(request.url);
    DWORD disable =
        WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_AUTHENTICATION;
    ::WinHttpSetOption(handle.get(), WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable);
    if (is_loopback_host(url.host)) {
      WINHTTP_PROXY_INFO direct{WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr};
      ::WinHttpSetOption(handle.get(), WINHTTP_OPTION_PROXY, &direct, sizeof direct);
    }
    const auto timeout = std::max(request.timeout, std::chrono::milliseconds(1));
    const int wait = static_cast<int>(std::min<long long>(timeout.count(), INT_MAX));
    const int connect = static_cast<int>(
        std::min<long long>(std::min(timeout, options_.connect_timeout).count(), INT_MAX));
    ::WinHttpSetTimeouts(handle.get(), connect, connect, wait, wait);
    DWORD response_wait = static_cast<DWORD>(wait);
    ::WinHttpSetOption(handle.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response_wait,
                       sizeof response_wait);
    if (url.scheme == "https" && authorities_) {
      // WinHTTP's own issuer, name and date checks give way to the chain check of this file.
      DWORD ignore = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_CN_INVALID |
                     SECURITY_FLAG_IGNORE_CERT_DATE_INVALID | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
      ::WinHttpSetOption(handle.get(), WINHTTP_OPTION_SECURITY_FLAGS, &ignore, sizeof ignore);
    }
    return handle;
  }

  HINTERNET connection_for(const http_rules::UrlParts& url, const std::string& full_url) {
    const std::string server = is_localhost_name(url.host) ? "127.0.0.1" : url.host;
    const std::string key = server + ":" + std::to_string(url.port);
    auto found = connections_.find(key);
    if (found == connections_.end()) {
      InternetHandle connection(
          ::WinHttpConnect(session_.get(), win::to_wide(server).c_str(), url.port, 0));
      if (!connection) raise_last(full_url);
      found = connections_.emplace(key, std::move(connection)).first;
    }
    return found->second.get();
  }

  // "HEAD /" with nothing but Host, so the certificate of a new https origin is verified before
  // any request with the caller's headers or body goes to it.
  void probe_origin(const http_rules::UrlParts& url, const std::string& full_url) {
    const std::string origin = http_rules::origin_of(full_url);
    if (probed_.count(origin) != 0) return;
    HttpRequest probe;
    probe.url = full_url;
    probe.timeout = std::chrono::milliseconds(10000);
    http_rules::UrlParts root = url;
    root.target = "/";
    InternetHandle handle = open_request(connection_for(url, full_url), root, L"HEAD", probe);
    if (is_localhost_name(url.host)) {
      const std::wstring host =
          L"Host: " + win::to_wide(url.host) + L":" + std::to_wstring(url.port) + L"\r\n";
      ::WinHttpAddRequestHeaders(handle.get(), host.c_str(), static_cast<DWORD>(host.size()),
                                 WINHTTP_ADDREQ_FLAG_ADD);
    }
    RequestContext context{this, win::to_wide(url.host)};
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

  [[noreturn]] static void throw_untrusted(const std::string& url, const std::string& host,
                                           TlsCause cause) {
    throw TransportError(cause, host,
                         "The server certificate is not valid for this host (" + url + ")");
  }

  std::pair<HttpResponse, std::string> perform_once(const HttpRequest& request) {
    const auto url = http_rules::split_url(request.url);
    if (!url) throw TransportError(TransportError::Kind::kOther, "URL malformed: " + request.url);
    if (url->scheme == "https" && authorities_) probe_origin(*url, request.url);

    std::optional<FileReader> file;
    std::uint64_t body_size = request.body.size();
    if (request.file_body) {
      file.emplace(request.file_body->path);  // throws filesystem_error before anything is sent
      file->seek(request.file_body->offset);
      body_size = request.file_body->length;
    }
    if (body_size > 0xFFFFFFFEu) {
      throw TransportError(TransportError::Kind::kOther, "request body too large");
    }

    InternetHandle handle = open_request(connection_for(*url, request.url), *url,
                                         win::to_wide(request.method), request);
    std::wstring head;
    if (is_localhost_name(url->host)) {
      const bool default_port = url->port == (url->scheme == "https" ? 443 : 80);
      head += L"Host: " + win::to_wide(url->host) +
              (default_port ? L"" : L":" + std::to_wstring(url->port)) + L"\r\n";
    }
    bool has_accept = false;
    for (const auto& [name, value] : request.headers) {
      has_accept = has_accept || equals_ignoring_ascii_case(name, "Accept");
      head += header_text(name) + L": " + header_text(value) + L"\r\n";
    }
    if (!has_accept) head += L"Accept: */*\r\n";
    // Added one by one (not replacing), so repeated names and empty values go out as given.
    if (!::WinHttpAddRequestHeaders(handle.get(), head.c_str(), static_cast<DWORD>(head.size()),
                                    WINHTTP_ADDREQ_FLAG_ADD)) {
      raise_last(request.url);
    }
    RequestContext context{this, win::to_wide(url->host)};
    if (!send_request(handle.get(), static_cast<DWORD>(body_size), context)) {
      if (context.rejected) handle.forget();
      raise_send_failure(request.url, url->host, context);
    }
    if (context.rejected) {
      handle.forget();
      throw_untrusted(request.url, url->host, context.rejected_for.value_or(TlsCause::kOther));
    }
    write_body(handle.get(), request, file, body_size);
    if (!::WinHttpReceiveResponse(handle.get(), nullptr)) raise_last(request.url);

    HttpResponse response;
    response.url = request.url;
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!::WinHttpQueryHeaders(handle.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                               WINHTTP_NO_HEADER_INDEX)) {
      raise_last(request.url);
    }
    response.status = static_cast<int>(status);
    size = 0;
    ::WinHttpQueryHeaders(handle.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF,
                          WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size, WINHTTP_NO_HEADER_INDEX);
    if (size > 0) {
      std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
      if (::WinHttpQueryHeaders(handle.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF,
                                WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &size,
                                WINHTTP_NO_HEADER_INDEX)) {
        raw.resize(size / sizeof(wchar_t));
        response.headers = parse_raw_headers(header_bytes(raw));
      }
    }
    std::array<char, 65536> block{};
    for (;;) {
      DWORD read = 0;
      if (!::WinHttpReadData(handle.get(), block.data(), block.size(), &read)) {
        raise_last(request.url);
      }
      if (read == 0) break;
      response.body.append(block.data(), read);
    }
    std::string next_url;
    if (const auto location = response.header("Location")) {
      next_url = http_rules::resolve_location(request.url, *location);
    }
    return {std::move(response), std::move(next_url)};
  }

  void write_body(HINTERNET handle, const HttpRequest& request, std::optional<FileReader>& file,
                  std::uint64_t size) {
    std::vector<char> block;
    std::uint64_t sent = 0;
    while (sent < size) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(size - sent, BODY_BLOCK_BYTES));
      const char* data = nullptr;
      std::size_t got = want;
      if (file) {
        block.resize(want);
        got = file->read(block.data(), want);
        if (got == 0) {
          throw std::filesystem::filesystem_error("file ended before the requested range",
                                                  request.file_body->path,
                                                  std::make_error_code(std::errc::io_error));
        }
        data = block.data();
      } else {
        data = request.body.data() + sent;
      }
      DWORD written = 0;
      if (!::WinHttpWriteData(handle, data, static_cast<DWORD>(got), &written)) {
        raise_last(request.url);
      }
      sent += written;
    }
  }

  HttpClientOptions options_;
  InternetHandle session_;
  std::map<std::string, InternetHandle> connections_;
  StorePtr authorities_;
  std::set<std::string> probed_;
  std::mutex mutex_;  // guards trusted_: the callback may run on a WinHTTP thread
  std::set<std::string> trusted_;
};

}  // namespace

void http_global_init() {}

std::unique_ptr<HttpClient> make_http_client(const HttpClientOptions& options) {
  return std::make_unique<WinHttpClient>(options);
}

}  // namespace norta
