#include "support/connect_proxy.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

namespace norta::test {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

void answer_and_close(tcp::socket& socket, std::string_view answer) {
  boost::system::error_code error;
  asio::write(socket, asio::buffer(answer), error);
  socket.shutdown(tcp::socket::shutdown_both, error);
  socket.close(error);
}

// The value of header `name` in a request head ("" when absent), names compared ignoring case.
std::string header_value(const std::string& head, std::string_view name) {
  std::size_t at = head.find("\r\n");
  while (at != std::string::npos && at + 2 < head.size()) {
    const std::size_t end = head.find("\r\n", at + 2);
    const std::string line = head.substr(at + 2, end - at - 2);
    const std::size_t colon = line.find(':');
    if (colon == name.size() &&
        std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      const std::size_t value = line.find_first_not_of(' ', colon + 1);
      return value == std::string::npos ? "" : line.substr(value);
    }
    at = end;
  }
  return "";
}

// A minimal NTLM challenge (type 2): no target name, NTLM and Unicode, challenge 01..08.
constexpr std::string_view NTLM_CHALLENGE =
    "TlRMTVNTUAACAAAAAAAAADAAAAAFgggAAQIDBAUGBwgAAAAAAAAAAAAAAAAwAAAA";
// The base64 of "NTLMSSP\0" and the first byte of the message type: negotiate (1) and
// authenticate (3).
constexpr std::string_view NTLM_NEGOTIATE = "NTLM TlRMTVNTUAAB";
constexpr std::string_view NTLM_AUTHENTICATE = "NTLM TlRMTVNTUAAD";

std::string challenge(std::string_view value) {
  return "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: " + std::string(value) +
         "\r\nContent-Length: 0\r\n\r\n";
}

}  // namespace

ConnectProxy::ConnectProxy(std::uint16_t target_port, bool require_authentication)
    : ConnectProxy(target_port, require_authentication ? ProxyLogin::kBasic : ProxyLogin::kNone) {}

ConnectProxy::ConnectProxy(std::uint16_t target_port, ProxyLogin login)
    : target_port_(target_port),
      login_(login),
      listener_([this](const std::shared_ptr<Socket>& client) {
        if (listener_.keep(client)) listener_.spawn([this, client] { serve(client); });
      }) {}

ConnectProxy::~ConnectProxy() = default;

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::vector<std::string> ConnectProxy::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> ConnectProxy::authorizations() const {
  std::lock_guard lock(mutex_);
  return authorizations_;
}

void ConnectProxy::serve(const std::shared_ptr<Socket>& client) {
  asio::streambuf head;
  boost::system::error_code error;
  std::string text;
  std::string line;
  // One request head after another on this connection, until one is let through (bounded: a
  // client that keeps answering wrongly is cut off).
  for (int round = 0;; ++round) {
    const std::size_t head_size = asio::read_until(*client, head, "\r\n\r\n", error);
    if (error || round == 8) return;
    text.assign(asio::buffers_begin(head.data()),
                asio::buffers_begin(head.data()) + static_cast<std::ptrdiff_t>(head_size));
    head.consume(head_size);
    line = text.substr(0, text.find("\r\n"));
    const std::string authorization = header_value(text, "Proxy-Authorization");
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(line);
      authorizations_.push_back(authorization);
    }
    if (login_ == ProxyLogin::kBasic) {
      answer_and_close(*client,
                       "HTTP/1.1 407 Proxy Authentication Required\r\n"
                       "Proxy-Authenticate: Basic realm=\"office\"\r\n"
                       "Content-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    std::string answer;
    if (login_ == ProxyLogin::kNtlm) {
      if (authorization.starts_with(NTLM_AUTHENTICATE)) break;
      answer = challenge(authorization.starts_with(NTLM_NEGOTIATE)
                             ? "NTLM " + std::string(NTLM_CHALLENGE)
                             : std::string("NTLM"));
    } else if (login_ == ProxyLogin::kNegotiate) {
      if (authorization.starts_with("Negotiate ")) break;
      answer = challenge("Negotiate");
    } else {
      break;
    }
    asio::write(*client, asio::buffer(answer), error);
    if (error) return;
  }
  const bool tunnel = line.starts_with("CONNECT ");
  // A plain-HTTP request names its whole address ("GET http://host:port/path HTTP/1.1"): it is
  // passed on with the address cut to its path, and the connection then carries bytes both ways.
  std::string forwarded;
  if (!tunnel) {
    const std::size_t scheme = line.find(" http://");
    const std::size_t path = scheme == std::string::npos ? scheme : line.find('/', scheme + 8);
    if (path == std::string::npos) {
      answer_and_close(*client, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    forwarded = line.substr(0, scheme + 1) + text.substr(path);
  }
  const auto server = listener_.connect_to(target_port_);
  if (!server) {
    answer_and_close(*client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  if (tunnel) {
    asio::write(*client,
                asio::buffer(std::string_view("HTTP/1.1 200 Connection established\r\n\r\n")),
                error);
  } else {
    asio::write(*server, asio::buffer(forwarded), error);
  }
  if (error) return;
  if (head.size() > 0) asio::write(*server, head.data(), error);  // bytes sent after the head
  if (listener_.keep(server)) listener_.relay(client, server);
}

}  // namespace norta::test
