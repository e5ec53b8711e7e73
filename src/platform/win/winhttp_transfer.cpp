// One request's transfer for the WinHTTP client (winhttp_client.h): opening the request, its head,
// its body and its answer, and how WinHTTP errors map to TransportError kinds.
//
// Each request is opened with WinHTTP's own redirects and cookies turned off and with the
// automatic logon policy at its highest (no default credentials to anyone), loopback requests set
// to go direct, and a "localhost" name kept in the Host header. Connect, send and every receive
// wait are bounded by WinHttpSetTimeouts, each of them also by the time left before the request's
// deadline; the deadline and the minimum rate (http_rules::TransferWatch) are checked after every
// block written and every read of the answer, which is read as soon as any of it arrives. Header
// names and values cross into WinHTTP byte for character (Latin-1), so their bytes go out
// unchanged. Bodies (memory or a byte range of a file) are written with WinHttpWriteData after the
// request head, in blocks of 64 KiB. A server that asks for a client certificate makes WinHTTP fail
// the send with ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED; the request is sent once more saying it has
// none (WINHTTP_NO_CLIENT_CERT_CONTEXT).
//
// A proxy's 407 that offers Negotiate or NTLM is answered once with the logged-on user's login:
// that request's logon policy drops to medium (default credentials for the proxy and intranet
// hosts; low would offer them to every server, Hikoon and the storage included) and
// WinHttpSetCredentials names the proxy as the only target, with no name, which means the
// default credentials; the request is then sent again (the proxy did not pass it on, so even a
// send-once request may go again). A server's 401 is never answered. A proxy that offers only
// Basic (or still answers 407) fails the request with the user's text.
#include "platform/win/winhttp_client.h"

#include <algorithm>
#include <array>
#include <climits>
#include <filesystem>
#include <vector>

#include "common/ascii.h"
#include "platform/files.h"
#include "platform/win/win_support.h"

namespace norta::win {
namespace {

// The send time-out bounds each WinHttpWriteData call, so a block is what a slow uplink shared by
// several parts must move within it: 64 KiB takes 2 s even at 32 KB/s.
constexpr std::size_t BODY_BLOCK_BYTES = 64 << 10;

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
      out += to_utf8(std::wstring_view(&c, 1));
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

// Throws the user's time-out text when the watch says the hop is to end.
void check_watch(http_rules::TransferWatch& watch, std::uint64_t bytes_moved,
                 std::string_view host) {
  if (const auto verdict = watch.check(bytes_moved); verdict != http_rules::TransferWatch::kGoing) {
    watch.raise(verdict, host);
  }
}

// Bounds the next wait for data by the time left before the deadline too.
void cap_receive_wait(HINTERNET handle, const HttpRequest& request,
                      const http_rules::TransferWatch& watch) {
  const auto wait = watch.capped(std::max(request.timeout, std::chrono::milliseconds(1)));
  DWORD value = static_cast<DWORD>(std::min<long long>(wait.count(), INT_MAX));
  ::WinHttpSetOption(handle, WINHTTP_OPTION_RECEIVE_TIMEOUT, &value, sizeof value);
}

void write_body(HINTERNET handle, const HttpRequest& request, std::optional<FileReader>& file,
                std::uint64_t size, http_rules::TransferWatch& watch, std::string_view host) {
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
    check_watch(watch, sent, host);
  }
}

}  // namespace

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
      return describe(error);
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

// Sends the request head. A server that asks for a client certificate makes WinHTTP fail the send
// with ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED; the client has none to give, says so and sends once
// more.
// On a proxy's 407: true when it offers Negotiate or NTLM and the logged-on user's login is set
// for the proxy (and only the proxy) for the next send.
bool answer_proxy_login(HINTERNET handle) {
  DWORD supported = 0;
  DWORD first = 0;
  DWORD target = 0;
  if (!::WinHttpQueryAuthSchemes(handle, &supported, &first, &target) ||
      target != WINHTTP_AUTH_TARGET_PROXY) {
    return false;
  }
  const DWORD scheme = (supported & WINHTTP_AUTH_SCHEME_NEGOTIATE) ? WINHTTP_AUTH_SCHEME_NEGOTIATE
                       : (supported & WINHTTP_AUTH_SCHEME_NTLM)    ? WINHTTP_AUTH_SCHEME_NTLM
                                                                   : 0;
  if (scheme == 0) return false;
  DWORD policy = WINHTTP_AUTOLOGON_SECURITY_LEVEL_MEDIUM;
  if (!::WinHttpSetOption(handle, WINHTTP_OPTION_AUTOLOGON_POLICY, &policy, sizeof policy)) {
    return false;
  }
  return ::WinHttpSetCredentials(handle, WINHTTP_AUTH_TARGET_PROXY, scheme, nullptr, nullptr,
                                 nullptr) != FALSE;
}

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

HttpResponse WinHttpClient::perform(const HttpRequest& request) {
  const auto deadline = http_rules::deadline_of(request);
  return http_rules::follow_redirects(
      request, options_.max_redirects,
      [this, deadline](const HttpRequest& hop) { return perform_once(hop, deadline); });
}

InternetHandle WinHttpClient::open_request(HINTERNET connection, const http_rules::UrlParts& url,
                                           const std::wstring& method, const HttpRequest& request,
                                           const http_rules::TransferWatch& watch) {
  const DWORD flags = (url.scheme == "https" ? WINHTTP_FLAG_SECURE : 0) |
                      WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
  InternetHandle handle(
      ::WinHttpOpenRequest(connection, method.c_str(), to_wide(url.target).c_str(), nullptr,
                           WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
  if (!handle) raise_last(request.url);
  DWORD disable = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS;
  // A send-once request's connection is never pooled, so no later request can find it.
  if (request.send_once) disable |= WINHTTP_DISABLE_KEEP_ALIVE;
  ::WinHttpSetOption(handle.get(), WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable);
  DWORD never = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
  ::WinHttpSetOption(handle.get(), WINHTTP_OPTION_AUTOLOGON_POLICY, &never, sizeof never);
  if (is_loopback_host(url.host)) {
    WINHTTP_PROXY_INFO direct{WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr};
    ::WinHttpSetOption(handle.get(), WINHTTP_OPTION_PROXY, &direct, sizeof direct);
  }
  // Every wait also ends at the deadline, so a hop overshoots it by at most the checks' spacing.
  const auto timeout = watch.capped(std::max(request.timeout, std::chrono::milliseconds(1)));
  const int wait = static_cast<int>(std::min<long long>(timeout.count(), INT_MAX));
  const int connect = static_cast<int>(
      std::min<long long>(std::min(timeout, options_.connect_timeout).count(), INT_MAX));
  ::WinHttpSetTimeouts(handle.get(), connect, connect, wait, wait);
  DWORD response_wait = static_cast<DWORD>(wait);
  ::WinHttpSetOption(handle.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response_wait,
                     sizeof response_wait);
  if (url.scheme == "https" && authorities_) {
    // WinHTTP's own issuer, name and date checks give way to the chain check (winhttp_trust.cpp).
    DWORD ignore = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_CN_INVALID |
                   SECURITY_FLAG_IGNORE_CERT_DATE_INVALID | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
    ::WinHttpSetOption(handle.get(), WINHTTP_OPTION_SECURITY_FLAGS, &ignore, sizeof ignore);
  }
  return handle;
}

std::pair<HttpResponse, std::string> WinHttpClient::perform_once(
    const HttpRequest& request,
    std::optional<http_rules::TransferWatch::Clock::time_point> deadline) {
  const auto url = http_rules::split_url(request.url);
  if (!url) throw TransportError(TransportError::Kind::kOther, "URL malformed: " + request.url);
  http_rules::TransferWatch watch(request, deadline);
  if (watch.past_deadline()) watch.raise(http_rules::TransferWatch::kPastDeadline, url->host);
  try {
    return transfer(request, *url, watch);
  } catch (const TransportError& error) {
    // A wait cut short by the deadline is the deadline's failure, not a silent peer's.
    if (error.kind() == TransportError::Kind::kTimeout && watch.past_deadline()) {
      watch.raise(http_rules::TransferWatch::kPastDeadline, url->host);
    }
    throw;
  }
}

std::pair<HttpResponse, std::string> WinHttpClient::transfer(const HttpRequest& request,
                                                             const http_rules::UrlParts& url,
                                                             http_rules::TransferWatch& watch) {
  if (url.scheme == "https" && authorities_) probe_origin(url, request.url);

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

  // A send-once request gets a session of its own: WinHTTP pools connections per session, so it
  // cannot be handed a kept-alive connection that a server closed, and WinHTTP has nothing to
  // resend it over. Declared before the request handle, which is closed first.
  InternetHandle own_session;
  InternetHandle own_connection;
  HINTERNET connection = nullptr;
  if (request.send_once) {
    own_session = open_session();
    own_connection = connect(own_session.get(), url, request.url);
    connection = own_connection.get();
  } else {
    connection = connection_for(url, request.url);
  }
  InternetHandle handle = open_request(connection, url, to_wide(request.method), request, watch);
  std::wstring head;
  if (is_localhost_name(url.host)) {
    const bool default_port = url.port == (url.scheme == "https" ? 443 : 80);
    head += L"Host: " + to_wide(url.host) +
            (default_port ? L"" : L":" + std::to_wstring(url.port)) + L"\r\n";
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
  RequestContext context{this, to_wide(url.host)};
  // Sends the head and the body and waits for the answer's head; its status.
  const auto exchange = [&]() -> DWORD {
    if (!send_request(handle.get(), static_cast<DWORD>(body_size), context)) {
      if (context.rejected) handle.forget();
      raise_send_failure(request.url, url.host, context);
    }
    if (context.rejected) {
      handle.forget();
      throw_untrusted(request.url, url.host, context.rejected_for.value_or(TlsCause::kOther));
    }
    write_body(handle.get(), request, file, body_size, watch, url.host);
    cap_receive_wait(handle.get(), request, watch);
    if (!::WinHttpReceiveResponse(handle.get(), nullptr)) raise_last(request.url);
    check_watch(watch, body_size, url.host);
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!::WinHttpQueryHeaders(handle.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                               WINHTTP_NO_HEADER_INDEX)) {
      raise_last(request.url);
    }
    return status;
  };
  DWORD status = exchange();
  if (status == 407 && answer_proxy_login(handle.get())) {
    if (file) file->seek(request.file_body->offset);
    status = exchange();
  }

  HttpResponse response;
  response.url = request.url;
  DWORD size = 0;
  response.status = static_cast<int>(status);
  ::WinHttpQueryHeaders(handle.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                        nullptr, &size, WINHTTP_NO_HEADER_INDEX);
  if (size > 0) {
    std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
    if (::WinHttpQueryHeaders(handle.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF,
                              WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &size,
                              WINHTTP_NO_HEADER_INDEX)) {
      raw.resize(size / sizeof(wchar_t));
      response.headers = parse_raw_headers(header_bytes(raw));
    }
  }
  // What has arrived is read as soon as it is there (WinHttpQueryDataAvailable), so the watch is
  // asked between the reads of an answer that trickles in.
  std::array<char, 65536> block{};
  for (;;) {
    cap_receive_wait(handle.get(), request, watch);
    DWORD available = 0;
    if (!::WinHttpQueryDataAvailable(handle.get(), &available)) raise_last(request.url);
    if (available == 0) break;
    DWORD read = 0;
    if (!::WinHttpReadData(handle.get(), block.data(),
                           std::min<DWORD>(available, static_cast<DWORD>(block.size())), &read)) {
      raise_last(request.url);
    }
    if (read == 0) break;
    response.body.append(block.data(), read);
    check_watch(watch, body_size + response.body.size(), url.host);
  }
  std::string next_url;
  if (const auto location = response.header("Location")) {
    next_url = http_rules::resolve_location(request.url, *location);
  }
  return {std::move(response), std::move(next_url)};
}

}  // namespace norta::win
