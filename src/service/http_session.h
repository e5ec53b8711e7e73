// The HTTP layer of one connection: reads each request's header with Boost.Beast, answers what it
// cannot accept with its own short error answers, hands the rest to the handler with a
// BodyReader, and writes the handler's Response with `respond`. Requests are served one after
// the other until the client closes, asks to close, leaves a body unread or stays silent longer
// than the idle time-out.
//
// A Content-Length value that Beast refuses ('abc', '-5', '+5') is left to the route's own rule:
// the request reaches the handler with its headers as received and a body of the length the
// integer text rule gives (0 for a value that is not one, or negative), and the connection
// closes after the answer.
//
// Every read and write runs as an asynchronous operation on the connection's private io_context,
// driven by run() on the calling thread, so a deadline can end it: the code reads sequentially,
// yet an idle or stalled client cannot hold the thread forever. The deadline is per read, so a
// slow upload that keeps moving is never cut.
//
//   serve_connection(stream, io_context, handler, settings.web_origins, SessionOptions{});
//
// `Stream` is beast::tcp_stream in the server (deadlines apply) or beast::test::stream in tests.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/system/system_error.hpp>

#include "service/request.h"
#include "service/response.h"
#include "service/wire.h"

namespace norta {

using RequestHandler = std::function<Response(const Request&)>;

struct SessionOptions {
  // How long one read or write may wait for the client.
  std::chrono::milliseconds idle_timeout{120000};
  // The request line and header lines together, in bytes.
  std::uint32_t header_limit = 65536;
  std::size_t max_header_fields = 100;
  // Serve one request, then close (another user's connection: refused once, never kept).
  bool single_request = false;
};

// Whether a connection is idle (waiting for the first byte of its next request), shared between
// its thread and the server: when every slot is taken, the server takes back an idle connection
// to make room for a new one. The exchange is atomic, so a request whose first bytes arrive as
// the server takes the connection back is never half served: the connection just closes, as an
// idle keep-alive connection may at any time.
class IdleMark {
 public:
  // The connection's thread, before it waits for a request (a taken connection stays taken).
  void enter() {
    int expected = kBusy;
    state_.compare_exchange_strong(expected, kIdle);
  }
  // The connection's thread, once bytes arrived: false when the server took the connection back.
  bool leave() {
    int expected = kIdle;
    state_.compare_exchange_strong(expected, kBusy);
    return expected != kTaken;
  }
  // The server: true when the connection was idle and is now its own to close.
  bool take_back() {
    int expected = kIdle;
    return state_.compare_exchange_strong(expected, kTaken);
  }
  bool taken() const { return state_.load() == kTaken; }
  // Whether the server could take the connection back now.
  bool idle() const { return state_.load() == kIdle; }

 private:
  static constexpr int kBusy = 0;
  static constexpr int kIdle = 1;
  static constexpr int kTaken = 2;
  // A new connection is idle until its first bytes arrive.
  std::atomic<int> state_{kIdle};
};

// The layer's answer to a request header Beast refused: 414 when the request line did not end
// within the header limit, 431 for other oversized headers, 505 for a well-formed version of 2 or
// above, 400 otherwise. `buffered` is what was left unparsed in the read buffer (the whole request
// line while `request_line_complete` is false).
int layer_status_for_parse_error(const boost::system::error_code& error, std::string_view buffered,
                                 bool request_line_complete);

// The layer's answer to a header Beast accepted but the service does not serve (431 for too many
// header lines, 501 for another method, 411 for a chunked body, 501 for other transfer codings),
// or nullopt.
std::optional<int> layer_status_for_header(
    const boost::beast::http::request_parser<boost::beast::http::empty_body>& parser,
    const SessionOptions& options);

// A request header whose Content-Length Beast refused (not digits, negative, repeated with
// different values), read again without its Content-Length lines so that the route can judge the
// value by its own rule.
struct LengthlessHeader {
  // A failure of the header read without its Content-Length lines.
  boost::system::error_code error;
  // The header as read again (the text a parse failure is classified on).
  std::string text;
  // The header fields in order, with their original names and values.
  std::vector<Header> headers;
  // The first Content-Length by the integer text rule when it is 0 or more, else 0.
  std::uint64_t body_length = 0;
};

// Call after `refused` failed with bad_content_length: it holds the request line and the fields
// before the refused line, and `buffer` holds the rest of the header block onward. Parses the
// header again into `fresh` (fresh, limits set) with every Content-Length line renamed, and on
// success consumes the header block from `buffer`, leaving the body there.
LengthlessHeader reparse_without_content_length(
    const boost::beast::http::request_parser<boost::beast::http::empty_body>& refused,
    boost::beast::flat_buffer& buffer,
    boost::beast::http::request_parser<boost::beast::http::empty_body>& fresh);

namespace detail {

template <class Stream>
void arm_deadline(Stream& stream, std::chrono::milliseconds timeout) {
  if constexpr (requires { stream.expires_after(timeout); }) stream.expires_after(timeout);
}

// Runs one asynchronous operation to completion on the connection's own io_context.
template <class Start>
std::pair<boost::system::error_code, std::size_t> run_io(boost::asio::io_context& io_context,
                                                         Start&& start) {
  boost::system::error_code result;
  std::size_t transferred = 0;
  start([&result, &transferred](boost::system::error_code error, std::size_t count) {
    result = error;
    transferred = count;
  });
  io_context.restart();
  io_context.run();
  return {result, transferred};
}

template <class Stream>
boost::system::error_code write_all(Stream& stream, boost::asio::io_context& io_context,
                                    std::chrono::milliseconds timeout, std::string_view bytes) {
  arm_deadline(stream, timeout);
  return run_io(io_context,
                [&](auto handler) {
                  boost::asio::async_write(stream, boost::asio::buffer(bytes.data(), bytes.size()),
                                           std::move(handler));
                })
      .first;
}

// The body of one request: first what the header read left in the buffer, then the socket,
// never past the declared length. The interim 100 answer goes out before the first read when
// the client asked for it.
template <class Stream>
class StreamBodyReader final : public BodyReader {
 public:
  StreamBodyReader(Stream& stream, boost::asio::io_context& io_context,
                   boost::beast::flat_buffer& buffer, std::uint64_t length, bool send_continue,
                   std::chrono::milliseconds timeout)
      : stream_(stream),
        io_context_(io_context),
        buffer_(buffer),
        remaining_(length),
        send_continue_(send_continue && length > 0),
        timeout_(timeout) {}

  std::size_t read_some(char* destination, std::size_t size) override {
    if (size == 0 || remaining_ == 0 || ended_) return 0;
    if (send_continue_) {
      send_continue_ = false;
      // A client that sent its body without waiting for the invitation may have left already;
      // the body it sent is still there to read. A client gone before sending it shows in the
      // reads below.
      (void)write_all(stream_, io_context_, timeout_, CONTINUE_ANSWER);
    }
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(size, remaining_));
    if (buffer_.size() > 0) {
      const std::size_t count = std::min(wanted, buffer_.size());
      std::memcpy(destination, buffer_.data().data(), count);
      buffer_.consume(count);
      remaining_ -= count;
      return count;
    }
    arm_deadline(stream_, timeout_);
    const auto [error, count] = run_io(io_context_, [&](auto handler) {
      stream_.async_read_some(boost::asio::buffer(destination, wanted), std::move(handler));
    });
    remaining_ -= count;
    if (error == boost::asio::error::eof) {
      ended_ = true;
      return count;
    }
    if (error) throw boost::system::system_error(error);
    return count;
  }

  // True when the whole declared body has been read.
  bool complete() const { return remaining_ == 0; }

 private:
  Stream& stream_;
  boost::asio::io_context& io_context_;
  boost::beast::flat_buffer& buffer_;
  std::uint64_t remaining_;
  bool send_continue_;
  bool ended_ = false;
  std::chrono::milliseconds timeout_;
};

// Before closing a connection whose request was not read to its end: stop sending, then read and
// drop what the client still sends for a short while, so the kernel does not answer the unread
// bytes with a reset that could make the client lose the answer already written.
template <class Stream>
void linger_before_close(Stream& stream, boost::asio::io_context& io_context) {
  if constexpr (requires { stream.socket().shutdown(boost::asio::socket_base::shutdown_send); }) {
    boost::system::error_code ignored;
    stream.socket().shutdown(boost::asio::socket_base::shutdown_send, ignored);
    constexpr auto kLinger = std::chrono::seconds(2);
    const auto until = std::chrono::steady_clock::now() + kLinger;
    std::vector<char> sink(64 * 1024);
    for (;;) {
      const auto left = until - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return;
      arm_deadline(stream, std::chrono::duration_cast<std::chrono::milliseconds>(left));
      const auto [error, count] = run_io(io_context, [&](auto handler) {
        stream.async_read_some(boost::asio::buffer(sink), std::move(handler));
      });
      (void)count;
      if (error) return;
    }
  }
}

inline bool is_parse_error(const boost::system::error_code& error) {
  namespace http = boost::beast::http;
  return error.category() == make_error_code(http::error::bad_method).category() &&
         error != http::error::end_of_stream && error != http::error::partial_message;
}

}  // namespace detail

// Serves the connection's requests until it should close; the caller then closes the stream.
// With `idle`, the connection is marked idle while it waits for the first bytes of a request and
// ends at once when the server took it back.
template <class Stream>
void serve_connection(Stream& stream, boost::asio::io_context& io_context,
                      const RequestHandler& handler, const std::vector<std::string>& web_origins,
                      const SessionOptions& options, IdleMark* idle = nullptr) {
  namespace http = boost::beast::http;
  boost::beast::flat_buffer buffer;
  for (;;) {
    if (buffer.size() == 0) {
      // The wait for a request, alone, so that the connection counts as idle only while nothing
      // of a request has arrived.
      if (idle) idle->enter();
      detail::arm_deadline(stream, options.idle_timeout);
      const auto [error, count] = detail::run_io(io_context, [&](auto done) {
        stream.async_read_some(buffer.prepare(4096), std::move(done));
      });
      buffer.commit(count);
      if (idle && !idle->leave()) return;
      if (error) return;
    }
    http::request_parser<http::empty_body> parser;
    parser.header_limit(options.header_limit);
    // Routes judge the declared length themselves; an unset limit is broken in this Beast.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    detail::arm_deadline(stream, options.idle_timeout);
    auto [read_error, header_bytes] = detail::run_io(io_context, [&](auto done) {
      http::async_read_header(stream, buffer, parser, std::move(done));
    });
    (void)header_bytes;
    // A Content-Length Beast refuses ('abc', '-5') is the route's to judge: read the header again
    // without it. Such a request's connection closes after its answer.
    std::optional<http::request_parser<http::empty_body>> lengthless_parser;
    LengthlessHeader lengthless;
    if (read_error == http::error::bad_content_length) {
      lengthless_parser.emplace();
      lengthless_parser->header_limit(options.header_limit);
      lengthless_parser->body_limit(std::numeric_limits<std::uint64_t>::max());
      lengthless = reparse_without_content_length(parser, buffer, *lengthless_parser);
      read_error = lengthless.error;
    }
    if (read_error) {
      if (detail::is_parse_error(read_error)) {
        const std::string_view buffered =
            lengthless_parser
                ? std::string_view(lengthless.text)
                : std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size());
        if (!detail::write_all(stream, io_context, options.idle_timeout,
                               layer_answer(layer_status_for_parse_error(
                                   read_error, buffered, !parser.get().method_string().empty())))) {
          detail::linger_before_close(stream, io_context);
        }
      }
      return;
    }
    const auto& header = lengthless_parser ? *lengthless_parser : parser;
    if (const auto status = layer_status_for_header(header, options)) {
      if (!detail::write_all(stream, io_context, options.idle_timeout, layer_answer(*status))) {
        detail::linger_before_close(stream, io_context);
      }
      return;
    }

    const auto& message = header.get();
    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    request.version = message.version();
    if (lengthless_parser) {
      request.headers = std::move(lengthless.headers);
    } else {
      for (const auto& field : message) {
        request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
      }
    }
    const bool expects_continue =
        message.version() >= 11 &&
        boost::beast::iequals(message[http::field::expect], "100-continue");
    const std::uint64_t body_length =
        lengthless_parser ? lengthless.body_length : parser.content_length().value_or(0);
    detail::StreamBodyReader<Stream> body(stream, io_context, buffer, body_length, expects_continue,
                                          options.idle_timeout);
    request.body = &body;

    std::string answer;
    try {
      const Response response = handler(request);
      answer = respond(request, web_origins, response.status, response.body, response.headers);
    } catch (...) {
      // A failure outside a route's own work ends the connection unanswered.
      return;
    }
    if (detail::write_all(stream, io_context, options.idle_timeout, answer)) return;
    if (!body.complete() || lengthless_parser) {
      detail::linger_before_close(stream, io_context);
      return;
    }
    if (!parser.keep_alive() || options.single_request) return;
  }
}

}  // namespace norta
