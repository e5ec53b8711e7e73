/*
 * Drives the real HTTP client against servers on the loopback interface. A test hands TestServer a
 * handler that turns each recorded request (Seen) into a Reply: a normal response, raw bytes in
 * timed pieces, silence or a closed connection. The server works on threads of its own, and tests
 * read what arrived through seen() once perform has returned. The proxy and handshake tests use
 * ConnectProxy and FlakyProxy, and TransferWatch is checked alone with invented times.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/files.h"
#include "platform/http_client.h"
#include "platform/http_rules.h"
#include "platform/system_proxy.h"
#include "platform/user_paths.h"
#include "support/connect_proxy.h"
#include "support/flaky_proxy.h"
#include "support/scoped_cookie_file.h"
#include "support/wine.h"

namespace norta {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

using BeastRequest = http::request<http::string_body>;
using BeastResponse = http::response<http::string_body>;

// Holds copies of the request's parts, so it stays valid after the connection and its buffer are
// gone.
struct Seen {
  std::string method;
  std::string target;
  HttpHeaders headers;
  std::string body;

  // Borrows HttpResponse's own lookup. An absent header gives std::nullopt and a header sent empty
  // gives "", a difference the tests below rely on.
  std::optional<std::string> header(std::string_view name) const {
    HttpResponse lookup;
    lookup.headers = headers;
    return lookup.header(name);
  }
};

// What the test server does with one request.
struct Reply {
  // Sent only when hang_up, silent and raw are all unset; serve looks at them in that order. 11 is
  // Beast's notation for HTTP/1.1.
  BeastResponse response{http::status::ok, 11};
  // When not empty: written as raw bytes, one piece after another with `gap` between them.
  std::vector<std::string> raw;
  std::chrono::milliseconds gap{0};
  bool silent = false;   // read the request, then say nothing until the server stops
  bool hang_up = false;  // read the request, then close the connection without an answer
};

Reply text_reply(http::status status, std::string body) {
  Reply reply;
  reply.response.result(status);
  reply.response.body() = std::move(body);
  // Sets Content-Length from the body, so it has to come after the body is in place. Without the
  // length a client could not tell where the answer ends on a connection that stays open.
  reply.response.prepare_payload();
  return reply;
}

Reply redirect_reply(http::status status, const std::string& location) {
  // The redirect has a body of its own, so a client that mixed it into the final answer would be
  // noticed.
  Reply reply = text_reply(status, "moved");
  reply.response.set(http::field::location, location);
  return reply;
}

// A loopback HTTP/1.1 server on a free port, one thread per connection, recording every request.
// The destructor stops it and joins its threads.
class TestServer {
 public:
  using Handler = std::function<Reply(const Seen&)>;

  explicit TestServer(Handler handler)
      : handler_(std::move(handler)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    // Port 0 lets the system choose a free one. The acceptor's constructor already binds and
    // listens, so a client may connect before accept_loop first runs.
    port_ = acceptor_.local_endpoint().port();
    // Started in the constructor's body, when every member exists; accept_loop uses the mutex and
    // the lists, which are declared after the thread.
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  ~TestServer() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Set under the mutex, so a serve thread that has just tested the flag cannot fall asleep
      // and miss the notify below. accept_loop tests it under the same lock and adds no connection
      // from here on.
      stopping_ = true;
      for (const auto& socket : open_sockets_) {
        // Shutting down wakes a blocked read on Linux; Windows needs the socket closed (a client
        // may keep an idle pooled connection open for long).
        beast::error_code ignored;
        socket->shutdown(tcp::socket::shutdown_both, ignored);
        socket->close(ignored);
      }
    }
    stop_signal_.notify_all();
    // Wake the blocking accept with one last connection.
    beast::error_code ignored;
    tcp::socket waker(io_);
    waker.connect({asio::ip::make_address("127.0.0.1"), port_}, ignored);
    // Only accept_loop adds to connection_threads_, so once it has ended the vector can be walked
    // without the lock. The lock had to be released before the joins, because both kinds of thread
    // may need it to finish.
    accept_thread_.join();
    for (auto& thread : connection_threads_) thread.join();
  }

  std::string url(std::string_view host, std::string_view path) const {
    return "http://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
  }
  std::string url(std::string_view path) const { return url("127.0.0.1", path); }
  std::uint16_t port() const { return port_; }

  // Returns a copy, so the caller can go through it while connection threads go on recording.
  std::vector<Seen> seen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  int connections() const { return connections_; }

 private:
  void accept_loop() {
    for (;;) {
      // Shared between the serving thread, which reads and writes, and open_sockets_, through
      // which the destructor closes it.
      auto socket = std::make_shared<tcp::socket>(io_);
      beast::error_code error;
      acceptor_.accept(*socket, error);
      // Taken only after accept has returned: holding the lock while waiting would keep the
      // destructor from ever setting stopping_.
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      if (error) continue;
      ++connections_;
      open_sockets_.push_back(socket);
      connection_threads_.emplace_back([this, socket] { serve(*socket); });
    }
  }

  void serve(tcp::socket& socket) {
    // Lives as long as the connection, because one read may take in bytes that already belong to
    // the next request.
    beast::flat_buffer buffer;
    for (;;) {
      BeastRequest request;
      beast::error_code error;
      http::read(socket, buffer, request, error);
      // The normal way out: the client has closed the connection, or the destructor has closed the
      // socket.
      if (error) return;
      Seen seen{
          std::string(request.method_string()), std::string(request.target()), {}, request.body()};
      for (const auto& field : request) {
        seen.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      {
        // Recorded before the handler runs, so a request is in seen() by the time the client has
        // its answer, or learns that none will come.
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back(seen);
      }
      // Called without the lock, so a handler may call back into the server. It may run on several
      // connection threads at once, so state it shares between them needs to be atomic or locked.
      Reply reply = handler_(seen);
      if (reply.hang_up) {
        // open_sockets_ keeps the socket alive until the server is destroyed, so returning alone
        // would not end the connection; this shutdown is what the client notices.
        socket.shutdown(tcp::socket::shutdown_both, error);
        return;
      }
      if (reply.silent) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The limit is only a ceiling: once the client has given up and the test ends, the
        // destructor's notify ends the wait.
        stop_signal_.wait_for(lock, 10s, [this] { return stopping_; });
        return;
      }
      if (!reply.raw.empty()) {
        for (const std::string& piece : reply.raw) {
          asio::write(socket, asio::buffer(piece), error);
          if (error) return;
          std::unique_lock<std::mutex> lock(mutex_);
          // Pause and stop check in one: it returns false after the gap, the last piece's
          // included, and true as soon as the server stops. A gap of 10 s therefore does not hold
          // up the destructor.
          if (stop_signal_.wait_for(lock, reply.gap, [this] { return stopping_; })) return;
        }
        // Nothing is shut down here and no further request is read, so a raw answer has to state
        // its own length, as those below do with Content-Length. A client waiting for the close
        // would sit there until its time-out.
        return;
      }
      reply.response.keep_alive(request.keep_alive());
      http::write(socket, reply.response, error);
      // An HTTP/1.1 client keeps the connection unless it says otherwise, and the loop then waits
      // for its next request. The tests that count connections rely on this.
      if (error || !request.keep_alive()) return;
    }
  }

  Handler handler_;
  // Declared before the acceptor and the sockets that use it: members are destroyed in reverse
  // order, so the context outlives them.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread accept_thread_;
  // Guards stopping_, open_sockets_ and seen_, and connection_threads_ while accept_loop runs. It
  // is mutable so that the const seen() can lock it.
  mutable std::mutex mutex_;
  std::condition_variable stop_signal_;
  bool stopping_ = false;
  std::vector<std::shared_ptr<tcp::socket>> open_sockets_;
  std::vector<std::thread> connection_threads_;
  std::vector<Seen> seen_;
  // Atomic because connections() reads it without the lock.
  std::atomic<int> connections_{0};
};

HttpRequest make_request(std::string method, std::string url, HttpHeaders headers = {},
                         std::string body = {}) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.body = std::move(body);
  // Short enough that a client stuck on a lost answer fails its test soon; tests about time-outs
  // set their own value.
  request.timeout = 5s;
  return request;
}

std::filesystem::path temp_file_with(std::string_view name, std::string_view content) {
  // One folder for the whole program, made on the first call and destroyed at exit. Callers share
  // it, so each uses a file name of its own.
  static const test::TempDir folder;
  return folder.write(std::string(name), content);
}

TEST(HttpClient, ReturnsErrorStatusWithHeadersInOrderAndBody) {
  TestServer server([](const Seen&) {
    Reply reply;
    // Written as raw bytes so that the repeated name and the extra spaces reach the client exactly
    // as they stand here.
    reply.raw = {
        "HTTP/1.1 404 Not Found\r\nX-First: 1\r\nX-Second:  two words \r\nX-First: again\r\n"
        "Content-Length: 7\r\nConnection: close\r\n\r\nmissing"};
    return reply;
  });
  auto client = make_http_client({});
  const HttpResponse response = client->perform(make_request("GET", server.url("/x?a=1")));

  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.body, "missing");
  EXPECT_EQ(response.url, server.url("/x?a=1"));
  // Only the X- headers are compared, so the check does not depend on the others.
  HttpHeaders custom;
  for (const auto& header : response.headers) {
    if (header.first.starts_with("X-")) custom.push_back(header);
  }
  // Both X-First lines have to survive, one on each side of X-Second, which a map would not allow.
  // The spaces around "two words" go, the one inside stays.
  EXPECT_EQ(custom,
            (HttpHeaders{{"X-First", "1"}, {"X-Second", "two words"}, {"X-First", "again"}}));
}

TEST(HttpClient, SendsMethodsAndBodiesAsGiven) {
  const auto file = temp_file_with("body", "0123456789");
  struct Case {
    std::string_view name;
    std::string method;
    std::string body;
    std::optional<FileRange> file_body;
    std::string seen_body;
    std::optional<std::string> seen_length;
  };
  // A seen_length of std::nullopt means that the header must be absent, as for GET and DELETE,
  // while an empty POST has to say 0. A FileRange is path, offset and length: {file, 2, 5} of
  // "0123456789" is "23456".
  const Case cases[] = {
      {"get", "GET", "", std::nullopt, "", std::nullopt},
      {"post json", "POST", R"({"a": 1})", std::nullopt, R"({"a": 1})", "8"},
      {"post empty", "POST", "", std::nullopt, "", "0"},
      {"put memory", "PUT", "abc", std::nullopt, "abc", "3"},
      {"put file range", "PUT", "", FileRange{file, 2, 5}, "23456", "5"},
      {"post file range", "POST", "", FileRange{file, 0, 10}, "0123456789", "10"},
      {"delete", "DELETE", "", std::nullopt, "", std::nullopt},
      {"patch with body", "PATCH", "xy", std::nullopt, "xy", "2"},
  };
  TestServer server([](const Seen&) { return text_reply(http::status::ok, "ok"); });
  auto client = make_http_client({});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request = make_request(c.method, server.url("/m"), {}, c.body);
    request.file_body = c.file_body;
    EXPECT_EQ(client->perform(request).status, 200);
    const Seen seen = server.seen().back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.body, c.seen_body);
    EXPECT_EQ(seen.header("Content-Length"), c.seen_length);
    // libcurl adds an Expect header to some uploads and a form Content-Type to POST bodies by
    // itself. The caller asked for neither, so neither may arrive.
    EXPECT_EQ(seen.header("Expect"), std::nullopt);
    EXPECT_EQ(seen.header("Content-Type"), std::nullopt);
  }
  // Eight requests share one connection, which works only if each answer is read to its end before
  // the next request.
  EXPECT_EQ(server.connections(), 1) << "one client reuses its connection";
  std::filesystem::remove(file);
}

TEST(HttpClient, FailsWhenTheBodyFileIsMissingOrShorterThanTheRange) {
  const auto file = temp_file_with("short", "abc");
  TestServer server([](const Seen&) { return text_reply(http::status::ok, "ok"); });
  auto client = make_http_client({});
  HttpRequest request = make_request("PUT", server.url("/f"));
  // The file has three bytes, so from offset 1 only two of the ten are there. Failures of the body
  // file surface as filesystem_error, not as TransportError.
  request.file_body = FileRange{file, 1, 10};
  EXPECT_THROW(client->perform(request), std::filesystem::filesystem_error);
  request.file_body = FileRange{file.parent_path() / "missing", 0, 1};
  EXPECT_THROW(client->perform(request), std::filesystem::filesystem_error);
  std::filesystem::remove(file);
}

TEST(HttpClient, SendsAnEmptyHeaderValueAsAnEmptyHeader) {
  TestServer server([](const Seen&) { return text_reply(http::status::ok, "ok"); });
  auto client = make_http_client({});
  // libcurl takes a header line with nothing after the colon as an order to leave that header out,
  // so an empty value needs its special form. A value of blanks alone has to arrive as an empty
  // header too.
  client->perform(make_request("GET", server.url("/"), {{"Cookie", ""}, {"X-Blank", "  "}}));
  const Seen seen = server.seen().back();
  EXPECT_EQ(seen.header("Cookie"), "");
  EXPECT_EQ(seen.header("X-Blank"), "");
}

// Header values go out byte for byte: a cookie may hold UTF-8 or Latin-1 bytes.
TEST(HttpClient, SendsHeaderValueBytesUnchanged) {
  const std::pair<std::string_view, std::string> cases[] = {
      {"ASCII", "hikoon_session=abc; XSRF-TOKEN=x%3D"},
      {"UTF-8", "name=\xE6\x99\xB4\xE5\xA4\xA9"},  // 晴天
      {"Latin-1 e acute", "name=caf\xE9"},
      {"every byte from 0x80",
       [] {
         std::string all;
         // The counter is an int: an unsigned char could never exceed 0xFF, and the loop would not
         // end.
         for (int c = 0x80; c <= 0xFF; ++c) all += static_cast<char>(c);
         return all;
       }()},
      {"empty", ""},
  };
  // wine's WinHTTP writes each header character as UTF-8 where Windows writes the characters up
  // to U+00FF as one byte each: under wine every byte from 0x80 arrives as the UTF-8 form of the
  // character of that number, which shows that each byte crossed as one character.
  const auto on_the_wire = [](const std::string& value) {
    if (!test::running_under_wine()) return value;
    std::string wire;
    for (const char c : value) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x80) {
        wire += c;
      } else {
        // The two-byte UTF-8 form: E9 gives C0 | 3 = C3 here and 80 | 29 = A9 on the next line.
        wire += static_cast<char>(0xC0 | (byte >> 6));
        wire += static_cast<char>(0x80 | (byte & 0x3F));
      }
    }
    return wire;
  };
  TestServer server([](const Seen&) { return text_reply(http::status::ok, "ok"); });
  auto client = make_http_client({});
  for (const auto& [name, value] : cases) {
    // The value travels under two names, so a difference between Cookie and other headers would
    // show.
    client->perform(make_request("GET", server.url("/"), {{"Cookie", value}, {"X-Value", value}}));
    const Seen seen = server.seen().back();
    EXPECT_EQ(seen.header("Cookie"), on_the_wire(value)) << name;
    EXPECT_EQ(seen.header("X-Value"), on_the_wire(value)) << name;
  }
}

TEST(HttpClient, RefusesLineBreaksAndNulInHeadersBeforeSending) {
  struct Case {
    std::string_view name;
    std::string header;
    std::string value;
  };
  // The explicit length 11 keeps the NUL and the b after it; made from the bare literal, the
  // string would end at "a=secret1" and test nothing.
  const Case cases[] = {
      {"CR in value", "Cookie", std::string("a=secret1\rInjected: yes")},
      {"LF in value", "Cookie", std::string("a=secret1\nInjected: yes")},
      {"CRLF in value", "X-CSRF-TOKEN", std::string("secret1\r\nInjected: yes")},
      {"NUL in value", "Cookie", std::string("a=secret1\0b", 11)},
      {"colon in name", "X-A: secret1", "v"},
      {"line break in name", "X-A\r\nsecret1", "v"},
  };
  TestServer server([](const Seen&) { return text_reply(http::status::ok, "ok"); });
  auto client = make_http_client({});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      client->perform(
          make_request("GET", server.url("/"), {{"Accept", "*/*"}, {c.header, c.value}}));
      ADD_FAILURE() << "no failure";
    } catch (const std::invalid_argument& error) {
      // Every case plants "secret1" in the name or the value. The exception's text must not repeat
      // it, since a real header may hold a session cookie and messages end up in logs.
      EXPECT_EQ(std::string(error.what()).find("secret1"), std::string::npos) << error.what();
    }
  }
  // The valid Accept header in front did not get out either: all headers are checked before
  // anything is sent.
  EXPECT_TRUE(server.seen().empty());
}

TEST(HttpClient, RedirectToAnotherHostDropsCookieAndCsrfToken) {
  // The handler needs the server's port, which is known only once the server exists. It captures
  // this pointer by reference, and the pointer is set before the first request.
  TestServer* self = nullptr;
  TestServer server([&self](const Seen& seen) {
    if (seen.target == "/same") return redirect_reply(http::status::found, "/cross");
    if (seen.target == "/cross") {
      return redirect_reply(http::status::temporary_redirect, self->url("localhost", "/back"));
    }
    if (seen.target == "/back") {
      return redirect_reply(http::status::found, self->url("127.0.0.1", "/end"));
    }
    return text_reply(http::status::ok, "landed");
  });
  self = &server;
  auto client = make_http_client({});
  const HttpResponse response = client->perform(make_request(
      "GET", server.url("/same"),
      {{"Cookie", "sid=1"}, {"X-CSRF-TOKEN", "tok"}, {"Authorization", "a"}, {"X-Other", "kept"}}));

  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "landed");
  EXPECT_EQ(response.url, server.url("/end"));
  const auto seen = server.seen();
  // Must stop the test when it fails, because the loop below indexes `expected` by the position in
  // `seen`.
  ASSERT_EQ(seen.size(), 4u);
  struct Expect {
    std::string_view target;
    bool credentials;
  };
  const Expect expected[] = {{"/same", true}, {"/cross", true}, {"/back", false}, {"/end", false}};
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(seen[i].target);
    EXPECT_EQ(seen[i].target, expected[i].target);
    EXPECT_EQ(seen[i].header("Cookie").has_value(), expected[i].credentials);
    EXPECT_EQ(seen[i].header("X-CSRF-TOKEN").has_value(), expected[i].credentials);
    EXPECT_EQ(seen[i].header("Authorization").has_value(), expected[i].credentials);
    EXPECT_EQ(seen[i].header("X-Other"), "kept");
  }
}

TEST(HttpClient, RedirectStatusDecidesWhetherPostStaysPost) {
  struct Case {
    std::string_view name;
    http::status status;
    std::string method;
    std::string body;
  };
  // For 301 and 302 HTTP lets a client choose whether to turn a POST into a GET, so these rows fix
  // the choice. 307 and 308 must repeat both method and body.
  const Case cases[] = {
      {"301", http::status::moved_permanently, "GET", ""},
      {"302", http::status::found, "GET", ""},
      {"303", http::status::see_other, "GET", ""},
      {"307", http::status::temporary_redirect, "POST", "{}"},
      {"308", http::status::permanent_redirect, "POST", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&c](const Seen& seen) {
      return seen.target == "/from" ? redirect_reply(c.status, "/to")
                                    : text_reply(http::status::ok, "ok");
    });
    auto client = make_http_client({});
    EXPECT_EQ(client->perform(make_request("POST", server.url("/from"), {}, "{}")).status, 200);
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].method, c.method);
    EXPECT_EQ(seen[1].body, c.body);
  }
}

TEST(HttpClient, RepeatsAFileBodyAfterA307) {
  const auto file = temp_file_with("redirected", "0123456789");
  TestServer server([](const Seen& seen) {
    return seen.target == "/from" ? redirect_reply(http::status::temporary_redirect, "/to")
                                  : text_reply(http::status::ok, "ok");
  });
  auto client = make_http_client({});
  HttpRequest request = make_request("PUT", server.url("/from"));
  // The second hop has to go back to offset 3 and read "3456" again; carrying on where the first
  // send stopped would give other bytes or none.
  request.file_body = FileRange{file, 3, 4};
  EXPECT_EQ(client->perform(request).status, 200);
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, "3456");
  EXPECT_EQ(seen[1].body, "3456");
  std::filesystem::remove(file);
}

TEST(HttpClient, StopsAfterTheRedirectLimit) {
  TestServer server([](const Seen&) { return redirect_reply(http::status::found, "/again"); });
  HttpClientOptions options;
  options.max_redirects = 3;
  auto client = make_http_client(options);
  try {
    client->perform(make_request("GET", server.url("/start")));
    ADD_FAILURE() << "no failure";
  } catch (const TransportError& error) {
    EXPECT_EQ(error.kind(), TransportError::Kind::kOther);
  }
  // The first request and three followed redirects make four. The fourth 302 is then an error; it
  // is not handed to the caller as an answer.
  EXPECT_EQ(server.seen().size(), 4u);
}

TEST(HttpClient, TimesOutWhenThePeerStaysSilent) {
  struct Case {
    std::string_view name;
    std::vector<std::string> raw;
  };
  const Case cases[] = {
      {"no answer", {}},
      {"headers then silence", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&c](const Seen&) {
      Reply reply;
      // An empty `raw` selects silence before any byte. In the other case 3 of the 10 promised
      // bytes arrive, and the client has to throw instead of returning them as a whole body.
      if (c.raw.empty()) {
        reply.silent = true;
      } else {
        reply.raw = c.raw;
        reply.gap = 10s;
      }
      return reply;
    });
    auto client = make_http_client({});
    HttpRequest request = make_request("GET", server.url("/slow"));
    request.timeout = 300ms;
    try {
      client->perform(request);
      ADD_FAILURE() << "no failure";
    } catch (const TransportError& error) {
      EXPECT_EQ(error.kind(), TransportError::Kind::kTimeout) << error.what();
    }
  }
}

TEST(HttpClient, TimeOutBoundsEachWaitNotTheWholeTransfer) {
  // Six pieces 250 ms apart: 1.25 s in all, each gap well below the 1 s time-out.
  TestServer server([](const Seen&) {
    Reply reply;
    reply.raw = {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\n",
                 "a",
                 "b",
                 "c",
                 "d",
                 "e"};
    reply.gap = 250ms;
    return reply;
  });
  auto client = make_http_client({});
  HttpRequest request = make_request("GET", server.url("/trickle"));
  // Applies to each wait for data; a limit on the whole request is total_timeout, which is left
  // unset here.
  request.timeout = 1s;
  EXPECT_EQ(client->perform(request).body, "abcde");
}

// A server that takes a POST and closes the connection without answering. libcurl resends a
// request whose kept-alive connection died before any answer came, so a plain POST reaches the
// server twice (wine's WinHTTP does not resend it); a send-once POST is never resent.
TEST(HttpClient, SendOnceRequestIsNotResentWhenItsConnectionCloses) {
  struct Case {
    std::string_view name;
    bool send_once;
    int posts_seen;
  };
  const Case cases[] = {
      {"plain POST on the kept-alive connection", false, test::running_under_wine() ? 1 : 2},
      {"send-once POST", true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> posts{0};
    TestServer server([&posts](const Seen& seen) {
      Reply reply = text_reply(http::status::ok, "{}");
      // posts++ counts each POST, but only the first is hung up on. A resent one is answered, so
      // perform then succeeds and the count stands at 2.
      if (seen.method == "POST" && posts++ == 0) reply.hang_up = true;
      return reply;
    });
    auto client = make_http_client({});
    // Without this request the POST would open a new connection, on which libcurl does not resend,
    // and the two cases would look alike.
    client->perform(make_request("GET", server.url("/warm")));  // leaves a kept-alive connection
    HttpRequest create = make_request("POST", server.url("/create"), {}, "{}");
    create.send_once = c.send_once;
    bool failed = false;
    try {
      client->perform(create);
    } catch (const TransportError& error) {
      failed = true;
      EXPECT_EQ(error.kind(), TransportError::Kind::kOther) << error.what();
    }
    // Taken once and never answered: the caller learns that the answer was lost.
    EXPECT_EQ(failed, c.posts_seen == 1);
    EXPECT_EQ(posts, c.posts_seen);
  }
}

// An answer of `head` and `body` sent in pieces `gap` apart: the head whole or a byte at a time,
// then the body in pieces of `piece` bytes.
Reply trickled(const std::string& head, const std::string& body, std::chrono::milliseconds gap,
               bool head_too = false, std::size_t piece = 1) {
  Reply reply;
  reply.gap = gap;
  if (head_too) {
    // Makes one string of length 1 per character, and serve pauses after each of them.
    for (const char c : head) reply.raw.emplace_back(1, c);
  } else {
    reply.raw.push_back(head);
  }
  // A body of 2000 bytes in pieces of 100 gives 20 pieces; substr shortens the last one when the
  // length does not divide evenly. `piece` must not be 0, or the loop would not advance.
  for (std::size_t at = 0; at < body.size(); at += piece)
    reply.raw.push_back(body.substr(at, piece));
  return reply;
}

// `more` has to consist of whole header lines, each with its own line break, because the final one
// here makes the blank line that ends the head. "Connection: close" keeps the client from reusing
// a connection that serve stops reading.
std::string head_of(std::string_view status_line, std::size_t length, std::string_view more = "") {
  return std::string(status_line) + "\r\nContent-Length: " + std::to_string(length) +
         "\r\nConnection: close\r\n" + std::string(more) + "\r\n";
}

TEST(HttpClient, TotalTimeOutEndsAnAnswerThatTricklesIn) {
  // Every byte comes well within the 1 s time-out; whole, each answer would succeed after
  // seconds.
  struct Case {
    std::string_view name;
    bool head_too;
    std::size_t body_bytes;
    bool redirect_first;  // a trickled redirect, then the trickled answer
  };
  const Case cases[] = {
      {"body a byte at a time", false, 100, false},
      {"head and body a byte at a time", true, 100, false},
      // Each hop alone takes about 0.5 s; the deadline covers both.
      {"through a redirect", false, 10, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&c](const Seen& seen) {
      const std::string body(c.body_bytes, 'x');
      if (c.redirect_first && seen.target == "/first") {
        return trickled(head_of("HTTP/1.1 302 Found", body.size(), "Location: /second\r\n"), body,
                        50ms, c.head_too);
      }
      return trickled(head_of("HTTP/1.1 200 OK", body.size()), body, 50ms, c.head_too);
    });
    auto client = make_http_client({});
    HttpRequest request = make_request("GET", server.url("/first"));
    request.timeout = 1s;
    // The 1 s time-out alone would let every case through: 100 bytes sent 50 ms apart take about 5
    // s, yet no single wait comes near a second.
    request.total_timeout = 800ms;
    try {
      client->perform(request);
      ADD_FAILURE() << "no failure";
    } catch (const TransportError& error) {
      EXPECT_EQ(error.kind(), TransportError::Kind::kTimeout) << error.what();
      // Both time-outs have the kind kTimeout, so only the text shows that it was the deadline
      // that ended the request.
      EXPECT_EQ(error.what(), deadline_failure_message("127.0.0.1", 800ms));
    }
  }
  // The limit is given in seconds, 800 ms as 0.8, beside the host's name.
  EXPECT_NE(deadline_failure_message("127.0.0.1", 800ms).find("127.0.0.1 的请求在 0.8 秒内"),
            std::string::npos);
}

TEST(HttpClient, MinimumRateCutsATrickleButNotASlowSteadyTransfer) {
  const HttpRequest::MinimumRate rate{50, 1s};  // 50 bytes in every second
  struct Case {
    std::string_view name;
    std::size_t piece;  // bytes every 100 ms
    std::size_t body_bytes;
    bool cut;
  };
  // The first sends about 10 bytes a second against the required 50. The second sends about 1000
  // and lasts 2 s, longer than both the window and the time-out, so neither may end it.
  const Case cases[] = {
      {"a byte every 100 ms", 1, 100, true},
      {"100 bytes every 100 ms, for 2 s", 100, 2000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body(c.body_bytes, 'y');
    TestServer server([&](const Seen&) {
      return trickled(head_of("HTTP/1.1 200 OK", body.size()), body, 100ms, false, c.piece);
    });
    auto client = make_http_client({});
    HttpRequest request = make_request("GET", server.url("/rate"));
    request.timeout = 1s;
    request.minimum_rate = rate;
    try {
      EXPECT_EQ(client->perform(request).body, body);
      // Reached only when perform has returned, which is wrong for the case that should be cut.
      EXPECT_FALSE(c.cut) << "not cut";
    } catch (const TransportError& error) {
      EXPECT_TRUE(c.cut) << error.what();
      EXPECT_EQ(error.kind(), TransportError::Kind::kTimeout);
      EXPECT_EQ(error.what(), low_rate_failure_message("127.0.0.1", rate));
    }
  }
}

// The watch's verdict after the bytes moved by each moment of a transfer, on a pinned clock.
TEST(TransferWatch, JudgesTheLastWindowAndTheDeadline) {
  using Clock = http_rules::TransferWatch::Clock;
  using Verdict = http_rules::TransferWatch::Verdict;
  // Both numbers count from the start of the transfer: `bytes` is the running total, not what came
  // since the step before.
  struct Step {
    int ms;
    std::uint64_t bytes;
  };
  struct Case {
    std::string_view name;
    std::chrono::milliseconds total_timeout;
    std::vector<Step> steps;
    Verdict last;
  };
  // 100 bytes a second over 1 s windows; a deadline where given.
  const Case cases[] = {
      {"younger than a window, however slow", 0ms, {{500, 1}, {999, 2}}, Verdict::kGoing},
      {"the rate met in every window",
       0ms,
       {{500, 60}, {1000, 120}, {1500, 170}, {2000, 230}},
       Verdict::kGoing},
      {"one byte short over the first window", 0ms, {{500, 50}, {1000, 99}}, Verdict::kTooSlow},
      // An average since the start would let the fast start hide the trickle for minutes.
      {"a fast start, then a trickle",
       0ms,
       {{100, 100000}, {1000, 100001}, {1500, 100002}, {2100, 100003}},
       Verdict::kTooSlow},
      {"deadline reached", 2000ms, {{1000, 500}, {2000, 1000}}, Verdict::kPastDeadline},
      {"just before the deadline", 2000ms, {{1000, 500}, {1999, 1000}}, Verdict::kGoing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request;
    request.total_timeout = c.total_timeout;
    request.minimum_rate = {100, 1s};
    const Clock::time_point start{};
    // A total_timeout of 0 ms sets no deadline, so those rows may run past 2 s. With 2000 ms, the
    // moment 2000 already counts as past and 1999 does not.
    http_rules::TransferWatch watch(request, http_rules::deadline_of(request, start), start);
    Verdict verdict = Verdict::kGoing;
    for (const Step& step : c.steps) {
      // The steps have to be given in order of time, as the verdict rests on earlier ones. In the
      // trickle case the last second brings 2 bytes of the required 100, while the average since
      // the start is still above 47000 a second. Only the final verdict is compared.
      verdict = watch.check(step.bytes, start + std::chrono::milliseconds(step.ms));
    }
    EXPECT_EQ(verdict, c.last);
  }
}

TEST(HttpClient, ReportsAClosedPortAsAConnectFailure) {
  std::uint16_t port = 0;
  {
    asio::io_context io;
    // Binding to port 0 finds a free number, and the end of the block closes the acceptor, so
    // nothing listens there when the client tries.
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = acceptor.local_endpoint().port();
  }
  auto client = make_http_client({});
  try {
    client->perform(make_request("GET", "http://127.0.0.1:" + std::to_string(port) + "/"));
    ADD_FAILURE() << "no failure";
  } catch (const TransportError& error) {
    EXPECT_EQ(error.kind(), TransportError::Kind::kConnect) << error.what();
  }
}

TEST(HttpClient, ReportsAHandshakeCutShortAsAConnectFailureAndAGarbledOneAsTls) {
  using Cut = test::FlakyProxy::Cut;
  struct Case {
    std::string_view name;
    Cut cut;
    TransportError::Kind kind;
  };
#ifdef _WIN32
  // WinHTTP reports a garbled handshake as the same secure channel error as one cut short, with
  // no certificate verdict: a connect failure too (retried, which costs a garbling middlebox
  // little).
  constexpr TransportError::Kind GARBLED = TransportError::Kind::kConnect;
#else
  // Here the garbled answer is told apart from a cut connection; the two other rows expect
  // kConnect on every platform.
  constexpr TransportError::Kind GARBLED = TransportError::Kind::kTls;
#endif
  // One client for all, in this order: a reset must not colour the next failure's kind.
  const Case cases[] = {
      {"reset during the handshake", Cut::kReset, TransportError::Kind::kConnect},
      {"plain HTTP answer to the client hello", Cut::kAnswerPlainHttp, GARBLED},
      {"closed during the handshake", Cut::kClose, TransportError::Kind::kConnect},
  };
  auto client = make_http_client({});
  for (const Case& c : cases) {
    test::FlakyProxy front(0, {.cut_connections = 100, .cut = c.cut});
    try {
      client->perform(
          make_request("GET", "https://127.0.0.1:" + std::to_string(front.port()) + "/"));
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const TransportError& error) {
      EXPECT_EQ(error.kind(), c.kind) << c.name << ": " << error.what();
      // No certificate was judged, whatever the kind.
      EXPECT_TRUE(error.tls_cause() == std::nullopt || error.tls_cause() == TlsCause::kOther)
          << c.name;
    }
  }
}

TEST(HttpClient, KeepsNoCookies) {
  TestServer server([](const Seen&) {
    Reply reply = text_reply(http::status::ok, "ok");
    // Path=/ on the same host covers /two as well, so a client with a cookie store would send this
    // back with the second request.
    reply.response.set(http::field::set_cookie, "sid=from-server; Path=/");
    return reply;
  });
  auto client = make_http_client({});
  client->perform(make_request("GET", server.url("/one")));
  client->perform(make_request("GET", server.url("/two")));
  EXPECT_EQ(server.seen().back().header("Cookie"), std::nullopt);
}

// Set as a user or IT sets it, the system's proxy carries every request but those to this
// machine; the proxy resolves "hikoon.test", so an answer proves the request went through it.
// wine 8's WinHTTP sends every WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY session direct; it honours
// the `netsh winhttp` setting only in DEFAULT_PROXY sessions (measured with a listening proxy).
constexpr std::string_view WINE_PROXY_GAP =
    "wine's WinHTTP ignores every proxy setting in automatic-proxy sessions; Windows applies the "
    "system settings, PAC and auto-detection there";

TEST(HttpClient, GoesThroughTheSystemProxyExceptToThisMachine) {
  if (test::running_under_wine()) GTEST_SKIP() << WINE_PROXY_GAP;
  TestServer server([](const Seen& seen) { return text_reply(http::status::ok, seen.target); });
  test::ConnectProxy proxy(server.port());
  // In place before the client is made. It is declared after the proxy, so it is destroyed before
  // the proxy it points at.
  ScopedSystemProxy system_proxy("127.0.0.1:" + std::to_string(proxy.port()));
  auto client = make_http_client({});
  const std::string distant = server.url("hikoon.test", "/legal/index?x=1");
  HttpResponse answer;
  ASSERT_NO_THROW(answer = client->perform(make_request("GET", distant)))
      << ScopedSystemProxy::where();
  EXPECT_EQ(answer.status, 200);
  // A proxy gets the whole URL in the request line, where a server gets only the path.
  EXPECT_EQ(proxy.requests().front(), "GET " + distant + " HTTP/1.1");

  for (const char* host : {"127.0.0.1", "localhost"}) {
    // The distant request is already in the proxy's list, so the check is that the count does not
    // grow.
    const std::size_t before = proxy.requests().size();
    EXPECT_EQ(client->perform(make_request("GET", server.url(host, "/near"))).body, "/near")
        << host;
    EXPECT_EQ(proxy.requests().size(), before) << host << " went through the proxy";
  }
}

// A proxy that asks for the Windows login is answered with the logged-on user's, the whole NTLM
// exchange on one connection; a server that asks for it behind that proxy, or directly, is never
// answered.
TEST(HttpClient, AnswersAProxysWindowsLoginButNeverAServers) {
  if (test::running_under_wine()) GTEST_SKIP() << WINE_PROXY_GAP;
  TestServer server([](const Seen& seen) {
    if (seen.target == "/ok") return text_reply(http::status::ok, "through");
    Reply reply = text_reply(http::status::unauthorized, "login");
    // Every path but /ok answers 401 and names the login scheme that it wants.
    reply.response.set(http::field::www_authenticate,
                       seen.target == "/ntlm" ? "NTLM" : "Negotiate");
    return reply;
  });
  test::ConnectProxy proxy(server.port(), test::ProxyLogin::kNtlm);
  ScopedSystemProxy system_proxy("127.0.0.1:" + std::to_string(proxy.port()));
  auto client = make_http_client({});
  const auto distant = [&](const char* path) { return server.url("hikoon.test", path); };

  HttpResponse answer;
  ASSERT_NO_THROW(answer = client->perform(make_request("GET", distant("/ok"))));
  EXPECT_EQ(answer.body, "through");
  const auto answers = proxy.authorizations();
  // The first request carries no login, the second the negotiate message, and the third the
  // authenticate message that answers the proxy's challenge.
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0], "");
  EXPECT_TRUE(answers[1].starts_with("NTLM TlRMTVNTUAAB")) << "no NTLM negotiate message";
  EXPECT_TRUE(answers[2].starts_with("NTLM TlRMTVNTUAAD")) << "no NTLM authenticate message";

  for (const char* path : {"/ntlm", "/negotiate"}) {
    // The first URL goes through the proxy and the second straight to this machine. In both cases
    // the 401 comes back as an ordinary answer and the server has seen no Authorization header.
    for (const std::string& url : {distant(path), server.url(path)}) {
      EXPECT_EQ(client->perform(make_request("GET", url)).status, 401) << url;
      EXPECT_EQ(server.seen().back().header("Authorization"), std::nullopt) << url;
    }
  }
}

// A proxy that asks for authentication fails the request at once, with its own text.
TEST(HttpClient, AProxyThatAsksForAuthenticationFailsAtOnce) {
  if (test::running_under_wine()) GTEST_SKIP() << WINE_PROXY_GAP;
  TestServer server([](const Seen&) { return text_reply(http::status::ok, "direct"); });
  test::ConnectProxy proxy(server.port(), /*require_authentication=*/true);
  ScopedSystemProxy system_proxy("127.0.0.1:" + std::to_string(proxy.port()));
  auto client = make_http_client({});
  for (const char* scheme : {"http", "https"}) {
    // With http the proxy refuses the request itself, with https the CONNECT that would open the
    // tunnel. Both have to end in the same kind and text, and the server's plain HTTP port is
    // never reached.
    const std::string url =
        std::string(scheme) + "://hikoon.test:" + std::to_string(server.port()) + "/";
    try {
      client->perform(make_request("GET", url));
      ADD_FAILURE() << scheme << ": no failure";
    } catch (const TransportError& error) {
      EXPECT_EQ(error.kind(), TransportError::Kind::kProxyAuthentication) << error.what();
      EXPECT_EQ(error.what(), proxy_authentication_message("hikoon.test")) << scheme;
    }
  }
  EXPECT_TRUE(server.seen().empty());
}

TEST(HttpClient, ClientsInSeveralThreadsWorkAtOnce) {
  TestServer server([](const Seen& seen) { return text_reply(http::status::ok, seen.target); });
  std::atomic<int> matched{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value, because the loop changes it while the threads start. Each thread
    // makes a client of its own.
    threads.emplace_back([&server, &matched, t] {
      auto client = make_http_client({});
      for (int i = 0; i < 5; ++i) {
        const std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        // The server echoes the path, so a match shows that no thread got another's answer.
        if (client->perform(make_request("GET", server.url(path))).body == path) ++matched;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(matched, 20);
  // One connection per client: each thread's five requests reuse its own, and no client borrows
  // another's.
  EXPECT_EQ(server.connections(), 4);
}

TEST(HttpGlobalInit, RunsAgainWithoutDisturbingClientsInUse) {
  TestServer server([](const Seen& seen) { return text_reply(http::status::ok, seen.target); });
  auto client = make_http_client({});
  EXPECT_EQ(client->perform(make_request("GET", server.url("/before"))).body, "/before");
  // Extra calls while a client with an open connection exists. Both that client and one made
  // afterwards have to go on working, so a repeat must not tear down or reset shared state.
  http_global_init();
  http_global_init();
  EXPECT_EQ(client->perform(make_request("GET", server.url("/after"))).body, "/after");
  EXPECT_EQ(make_http_client({})->perform(make_request("GET", server.url("/new"))).body, "/new");
}

}  // namespace
}  // namespace norta
