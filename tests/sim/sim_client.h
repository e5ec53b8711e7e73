// A minimal synchronous HTTP client for the simulator's own tests: one connection, plain or TLS,
// so tests can reuse it (keep-alive) and see a dropped connection as an error.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/ascii.h"
#include "sim/hikoon_sim.h"

namespace norta::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

using Headers = std::vector<std::pair<std::string, std::string>>;

// The account's draft list, as Hikoon's page asks for it.
inline const std::string kListTarget =
    "/legal/new-issue/list?scene=manage&load=album&tab=apply&state=1&page=1&limit=100";

struct Reply {
  int status = 0;
  Headers headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (equals_ignoring_ascii_case(key, name)) return value;
    }
    return std::nullopt;
  }
};

class SimClient {
 public:
  // Plain HTTP to 127.0.0.1:port.
  explicit SimClient(std::uint16_t port) : socket_(io_) { socket_.connect(endpoint(port)); }

  // TLS to 127.0.0.1:port, verifying the server against `ca_file` for `host_name`. Throws
  // boost::system::system_error when the handshake fails.
  SimClient(std::uint16_t port, const std::string& ca_file, const std::string& host_name)
      : socket_(io_), ssl_context_(asio::ssl::context::tls_client) {
    ssl_context_->load_verify_file(ca_file);
    auto& stream = tls_.emplace(socket_, *ssl_context_);
    stream.set_verify_mode(asio::ssl::verify_peer);
    stream.set_verify_callback(asio::ssl::host_name_verification(host_name));
    SSL_set_tlsext_host_name(stream.native_handle(), host_name.c_str());
    socket_.connect(endpoint(port));
    stream.handshake(asio::ssl::stream_base::client);
  }

  // Sends one request and reads its answer. Throws boost::system::system_error when the
  // connection ends without one.
  Reply send(const std::string& method, const std::string& target, const Headers& headers = {},
             const std::string& body = {}) {
    http::request<http::string_body> request{http::string_to_verb(method), target, 11};
    request.set(http::field::host, "127.0.0.1");
    for (const auto& [name, value] : headers) request.set(name, value);
    request.body() = body;
    if (!body.empty() || method == "POST") request.prepare_payload();
    write(request);
    return read();
  }

  template <class Message>
  void write(Message& message) {
    if (tls_) {
      http::write(*tls_, message);
    } else {
      http::write(socket_, message);
    }
  }

  Reply read() {
    http::response_parser<http::string_body> parser;
    parser.body_limit(std::uint64_t{64} << 20);
    if (tls_) {
      http::read(*tls_, buffer_, parser);
    } else {
      http::read(socket_, buffer_, parser);
    }
    Reply reply;
    reply.status = static_cast<int>(parser.get().result_int());
    for (const auto& field : parser.get()) {
      reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    reply.body = std::move(parser.get().body());
    return reply;
  }

  tcp::socket& socket() { return socket_; }

 private:
  static tcp::endpoint endpoint(std::uint16_t port) {
    return {asio::ip::make_address("127.0.0.1"), port};
  }

  asio::io_context io_;
  tcp::socket socket_;
  std::optional<asio::ssl::context> ssl_context_;
  std::optional<asio::ssl::stream<tcp::socket&>> tls_;
  beast::flat_buffer buffer_;
};

// The standard header set of every Hikoon call after the login page, for the demo cookie.
inline Headers standard_headers(const sim::HikoonSim& sim) {
  return {{"Cookie", sim::DEMO_COOKIE},
          {"X-CSRF-TOKEN", sim::DEMO_CSRF_TOKEN},
          {"Accept", "application/json"},
          {"Content-Type", "application/json"},
          {"Referer", sim.base_url() + "/vue/index.html#/albums/create"},
          {"User-Agent", "Mozilla/5.0"}};
}

// One request on a fresh connection.
inline Reply fetch(std::uint16_t port, const std::string& method, const std::string& target,
                   const Headers& headers = {}, const std::string& body = {}) {
  SimClient client(port);
  return client.send(method, target, headers, body);
}

}  // namespace norta::test
