#include "sim/sim_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>
#include <thread>

#include "sim/dispatch.h"
#include "sim/web_files.h"

namespace norta::sim {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Whole 1 GiB uploads plus their framing must fit.
constexpr std::uint64_t kMaxBodyBytes = (std::uint64_t{1} << 30) + (std::uint64_t{64} << 20);
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// The web listener serves GET only; a body is read and dropped.
constexpr std::uint64_t kWebBodyLimit = 64 * 1024;
constexpr std::size_t kReadBlock = std::size_t{1} << 20;
constexpr int kSlowLinkReceiveBuffer = 64 * 1024;

// Requests to the object store name a bucket host: "{bucket}.cos.{region}.{domain}".
bool is_storage_host(std::string_view host) { return host.find(".cos.") != std::string::npos; }

}  // namespace

class HikoonSim::Server::Listener {
 public:
  Listener(const Listen& listen, State& state)
      : state_(state),
        acceptor_(io_),
        tls_(!listen.cert_file.empty() && !listen.key_file.empty()),
        record_requests_(listen.record_requests),
        web_root_(listen.web_root),
        storage_link_(listen.storage_link) {
    if (tls_) {
      ssl_.emplace(asio::ssl::context::tls_server);
      ssl_->use_certificate_chain_file(listen.cert_file);
      ssl_->use_private_key_file(listen.key_file, asio::ssl::context::pem);
      if (listen.request_client_cert) {
        // Asks for a certificate in the handshake but takes a connection without one (or any).
        ssl_->set_verify_mode(asio::ssl::verify_peer);
        ssl_->set_verify_callback([](bool, asio::ssl::verify_context&) { return true; });
      }
    }
    const tcp::endpoint endpoint(asio::ip::make_address(listen.host), listen.port);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
  }

  ~Listener() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      for (Connection& connection : connections_) {
        if (connection.fd >= 0) ::shutdown(connection.fd, SHUT_RDWR);
      }
    }
    stop_signal_.notify_all();
    if (accept_thread_.joinable()) {
      ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // wakes the blocked accept
      accept_thread_.join();
    }
    // No connection is added once the accept thread has ended.
    for (Connection& connection : connections_) {
      if (connection.thread.joinable()) connection.thread.join();
    }
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }

  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  void set_control(std::function<std::optional<SimResponse>(SimRequest&)> control) {
    control_ = std::move(control);
  }

  void start() {
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  std::uint16_t port() const { return port_; }
  bool tls() const { return tls_; }

 private:
  struct Connection {
    std::thread thread;
    int fd = -1;  // registered while the socket is open; guarded by mutex_
    bool done = false;
  };

  void accept_loop() {
    for (;;) {
      tcp::socket socket(io_);
      boost::system::error_code error;
      acceptor_.accept(socket, error);
      std::unique_lock lock(mutex_);
      if (stopping_) return;
      if (error) {
        // Out of descriptors or an aborted handshake: wait a little, then accept again.
        stop_signal_.wait_for(lock, std::chrono::milliseconds(10));
        continue;
      }
      reap_finished();
      if (storage_link_.bytes_per_second > 0) {
        // A small receive window, so that a slowed connection holds little in flight.
        boost::system::error_code ignored;
        socket.set_option(asio::socket_base::receive_buffer_size(kSlowLinkReceiveBuffer), ignored);
      }
      Connection& connection = connections_.emplace_back();
      connection.fd = socket.native_handle();
      connection.thread = std::thread(
          [this, &connection, s = std::move(socket)]() mutable { run_connection(s, connection); });
    }
  }

  // With mutex_ held.
  void reap_finished() {
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (it->done) {
        it->thread.join();
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void run_connection(tcp::socket& socket, Connection& connection) {
    try {
      if (ssl_) {
        asio::ssl::stream<tcp::socket&> stream(socket, *ssl_);
        boost::system::error_code error;
        stream.handshake(asio::ssl::stream_base::server, error);
        if (!error) serve(stream);
      } else {
        serve(socket);
      }
    } catch (const std::exception&) {
      // A failed connection just ends; the simulator reports nothing.
    }
    {
      std::lock_guard lock(mutex_);
      connection.fd = -1;
      connection.done = true;
    }
    boost::system::error_code ignored;
    socket.close(ignored);
  }

  template <class Stream>
  void serve(Stream& stream) {
    beast::flat_buffer buffer;
    for (;;) {
      beast::error_code error;
      http::request_parser<http::empty_body> head;
      head.header_limit(kHeaderLimit);
      const std::uint64_t body_limit = web_root_ ? kWebBodyLimit : kMaxBodyBytes;
      head.body_limit(body_limit);
      http::read_header(stream, buffer, head, error);
      if (error) return;

      SimRequest request = request_of(head.get());
      std::optional<ObservedRequest> observed;
      if (!web_root_) observed.emplace(request, state_);
      const unsigned version = head.get().version();
      if (version == 11 && beast::iequals(head.get()[http::field::expect], "100-continue")) {
        http::response<http::empty_body> interim{http::status::continue_, 11};
        http::write(stream, interim, error);
        if (error) return;
      }
      const bool keep_alive = head.get().keep_alive();
      const bool slowed = storage_link_.bytes_per_second > 0 && is_storage_host(request.host);
      if (!read_body(stream, buffer, head, body_limit, request.body,
                     slowed ? storage_link_.bytes_per_second : 0)) {
        return;
      }
      if (slowed && !sleep_unless_stopped(storage_link_.latency)) return;
      if (web_root_) {
        if (!write_answer(stream, web_file_response(request, *web_root_), version, keep_alive)) {
          return;
        }
        continue;
      }
      if (control_) {
        if (std::optional<SimResponse> answer = control_(request)) {
          if (!write_answer(stream, std::move(*answer), version, keep_alive)) return;
          continue;
        }
      }
      if (record_requests_) {
        std::lock_guard lock(state_.mutex);
        state_.requests.push_back(record_of(request));
      }

      std::optional<SimResponse> answer = answer_for(
          request, state_,
          [this](std::chrono::milliseconds delay) { return sleep_unless_stopped(delay); });
      observed->finish();
      if (!answer) return;  // dropped
      if (!write_answer(stream, std::move(*answer), version, keep_alive)) return;
    }
  }

  // False when the connection is to end: a write failed, the answer closes it or the simulator
  // began stopping during a trickle.
  template <class Stream>
  bool write_answer(Stream& stream, SimResponse answer, unsigned version, bool keep_alive) {
    http::response<http::string_body> response{static_cast<http::status>(answer.status), version};
    response.set(http::field::content_type, answer.content_type);
    for (const auto& [name, value] : answer.headers) response.insert(name, value);
    response.body() = std::move(answer.body);
    response.keep_alive(keep_alive);
    response.prepare_payload();
    beast::error_code error;
    if (answer.trickle.count() <= 0) {
      http::write(stream, response, error);
      return !error && !response.need_eof();
    }
    http::response_serializer<http::string_body> head{response};
    http::write_header(stream, head, error);
    for (const char byte : response.body()) {
      if (error || !sleep_unless_stopped(answer.trickle)) return false;
      asio::write(stream, asio::buffer(&byte, 1), error);
    }
    return !error && !response.need_eof();
  }

  // Reads the whole body into `body`: a Content-Length body straight into one buffer of its
  // size (the bytes already read with the header first), a chunked one through Beast's parser.
  // False when the connection failed or the body broke a limit.
  // With `rate` (bytes per second) set, a Content-Length body is read no faster than that.
  template <class Stream>
  bool read_body(Stream& stream, beast::flat_buffer& buffer,
                 http::request_parser<http::empty_body>& head, std::uint64_t limit,
                 std::string& body, std::uint64_t rate = 0) {
    beast::error_code error;
    if (const auto length = head.content_length()) {
      body.resize(*length);
      std::size_t have = asio::buffer_copy(asio::buffer(body), buffer.data());
      buffer.consume(have);
      const auto start = std::chrono::steady_clock::now();
      const std::size_t block_limit =
          rate > 0 ? std::max<std::size_t>(1024, std::min<std::uint64_t>(rate / 20, kReadBlock))
                   : kReadBlock;
      while (have < body.size()) {
        const std::size_t block = std::min<std::size_t>(body.size() - have, block_limit);
        have += stream.read_some(asio::buffer(body.data() + have, block), error);
        if (error) return false;
        if (rate > 0) {
          const auto due = start + std::chrono::microseconds(have * 1000000 / rate);
          const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
              due - std::chrono::steady_clock::now());
          if (wait.count() > 0 && !sleep_unless_stopped(wait)) return false;
        }
      }
      return true;
    }
    if (head.is_done()) return true;
    http::request_parser<http::string_body> parser{std::move(head)};
    parser.body_limit(limit);
    http::read(stream, buffer, parser, error);
    if (error) return false;
    body = std::move(parser.get().body());
    return true;
  }

  static SimRequest request_of(const http::request<http::empty_body>& header) {
    SimRequest request;
    request.method = std::string(header.method_string());
    request.target = std::string(header.target());
    request.path = request.target.substr(0, request.target.find('?'));
    request.host = std::string(header[http::field::host]);
    for (const auto& field : header) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    return request;
  }

  // False when the simulator began stopping during the wait.
  bool sleep_unless_stopped(std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex_);
    return !stop_signal_.wait_for(lock, delay, [this] { return stopping_; });
  }

  State& state_;
  asio::io_context io_;  // owns the sockets' services; never run (all I/O is synchronous)
  tcp::acceptor acceptor_;
  bool tls_;
  bool record_requests_;
  std::optional<std::filesystem::path> web_root_;
  SlowLink storage_link_;
  std::optional<asio::ssl::context> ssl_;
  std::uint16_t port_ = 0;

  std::function<std::optional<SimResponse>(SimRequest&)> control_;

  std::mutex mutex_;  // guards stopping_ and connections_
  std::condition_variable stop_signal_;
  bool stopping_ = false;
  std::list<Connection> connections_;
  std::thread accept_thread_;
};

HikoonSim::Server::Server(const Listen& listen, State& state)
    : listener_(std::make_unique<Listener>(listen, state)) {}

HikoonSim::Server::~Server() = default;

void HikoonSim::Server::set_control(
    std::function<std::optional<SimResponse>(SimRequest&)> control) {
  listener_->set_control(std::move(control));
}

void HikoonSim::Server::start() { listener_->start(); }

std::uint16_t HikoonSim::Server::port() const { return listener_->port(); }

bool HikoonSim::Server::tls() const { return listener_->tls(); }

}  // namespace norta::sim
