#include "service/server.h"

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "common/json.h"
#include "service/origins.h"
#include "support/scoped_cookie_file.h"

namespace norta {
namespace {

namespace asio = boost::asio;

// A raw loopback client whose every wait is bounded (5 s).
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : socket_(io_) {
    boost::system::error_code error;
    socket_.connect({asio::ip::address_v4::loopback(), port}, error);
    connected_ = !error;
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  std::uint16_t local_port() const {
    boost::system::error_code ignored;
    return socket_.local_endpoint(ignored).port();
  }
  void send(std::string_view bytes) {
    boost::system::error_code error;
    ASSERT_EQ(asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), error), bytes.size())
        << error.message();
  }
  // Sends what it can; returns how many bytes went out before an error.
  std::size_t send_until_error(std::string_view bytes) {
    boost::system::error_code error;
    return asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), error);
  }
  // Everything until the server closes (or 5 s pass without data: `closed` stays false).
  std::string read_until_closed() {
    std::string data;
    char block[4096];
    for (;;) {
      const long count = read_some(block, sizeof block);
      if (count <= 0) {
        closed = count == 0;
        return data;
      }
      data.append(block, static_cast<std::size_t>(count));
    }
  }
  // Reads until `marker` has arrived (or the server closes, or 5 s pass).
  std::string read_until(std::string_view marker) {
    std::string data;
    char block[4096];
    while (data.find(marker) == std::string::npos) {
      const long count = read_some(block, sizeof block);
      if (count <= 0) break;
      data.append(block, static_cast<std::size_t>(count));
    }
    return data;
  }
  // Whether the server has closed the connection already, told without waiting (bytes it sent
  // are read and dropped).
  bool closed_by_server() {
    boost::system::error_code error;
    socket_.non_blocking(true, error);
    char block[4096];
    std::size_t count = 0;
    do {
      count = socket_.read_some(asio::buffer(block), error);
    } while (!error && count > 0);
    socket_.non_blocking(false);
    return error && error != asio::error::would_block && error != asio::error::try_again;
  }
  bool closed = false;

 private:
  // One read bounded by 5 s: the byte count, 0 when the server closed, -1 on a time-out or error.
  long read_some(char* block, std::size_t size) {
    long result = -1;
    bool done = false;
    socket_.async_read_some(asio::buffer(block, size),
                            [&](const boost::system::error_code& error, std::size_t count) {
                              done = true;
                              if (!error) {
                                result = static_cast<long>(count);
                              } else if (error == asio::error::eof) {
                                result = 0;
                              }
                            });
    io_.restart();
    io_.run_for(std::chrono::seconds(5));
    if (!done) {
      boost::system::error_code ignored;
      socket_.cancel(ignored);
      io_.restart();
      io_.run();
    }
    return result;
  }

  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  bool connected_ = false;
};

using test::EXTENSION_ORIGIN;
using test::WEB_ORIGIN;

Settings loopback_settings() {
  Settings settings;
  settings.port = 0;
  settings.web_origins = {"https://www.norta.example", WEB_ORIGIN};
  settings.extension_origins = {EXTENSION_ORIGIN};
  return settings;
}

// One answer as it came over the wire.
struct WireAnswer {
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string body;

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& header : headers) out.push_back(header.first);
    return out;
  }
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& header : headers) {
      if (header.first == name) return header.second;
    }
    return std::nullopt;
  }
};

// Splits the first answer in `bytes` (which must hold it whole).
WireAnswer parse_answer(std::string_view bytes) {
  WireAnswer answer;
  const std::size_t head_end = bytes.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return answer;
  std::string_view head = bytes.substr(0, head_end + 2);
  std::size_t line_end = head.find("\r\n");
  answer.status_line = std::string(head.substr(0, line_end));
  for (std::size_t start = line_end + 2; start < head.size(); start = line_end + 2) {
    line_end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, line_end - start);
    const std::size_t colon = line.find(": ");
    answer.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
  }
  const std::size_t length = std::stoul(answer.header("Content-Length").value_or("0"));
  answer.body = std::string(bytes.substr(head_end + 4, length));
  return answer;
}

// Sends one request with "Connection: close" (and a loopback Host) and reads the whole answer.
WireAnswer exchange(std::uint16_t port, std::string_view request_line,
                    const std::vector<std::string>& headers, std::string_view body = {}) {
  RawClient client(port);
  EXPECT_TRUE(client.connected());
  std::string request = std::string(request_line) + "\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\n";
  for (const auto& header : headers) request += header + "\r\n";
  request += "\r\n";
  request += body;
  client.send(request);
  const std::string output = client.read_until_closed();
  EXPECT_TRUE(client.closed) << request_line;
  return parse_answer(output);
}

ServerOptions idle_after(std::chrono::milliseconds timeout) {
  ServerOptions options;
  options.idle_timeout = timeout;
  return options;
}

Response echo(const Request& request) {
  std::string body;
  char block[1024];
  while (const std::size_t count = request.body->read_some(block, sizeof block)) {
    body.append(block, count);
  }
  Json answer = Json::object();
  answer["target"] = request.target;
  answer["body"] = body;
  return {200, answer};
}

TEST(Server, ServesPipelinedRequestsOverARealSocket) {
  const auto server = Server::start(loopback_settings(), echo);
  RawClient client(server->port());
  ASSERT_TRUE(client.connected());
  client.send(
      "POST /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"
      "GET /b HTTP/1.1\r\nConnection: close\r\n\r\n");
  const std::string output = client.read_until_closed();
  EXPECT_TRUE(client.closed);
  EXPECT_NE(output.find(R"({"target": "/a", "body": "abc"})"), std::string::npos) << output;
  EXPECT_NE(output.find(R"({"target": "/b", "body": ""})"), std::string::npos) << output;
}

TEST(Server, ClosesConnectionsThatStayIdle) {
  const auto server =
      Server::start(loopback_settings(), echo, idle_after(std::chrono::milliseconds(200)));
  RawClient silent(server->port());
  RawClient half_header(server->port());
  half_header.send("GET / HTTP/1.1\r\nHost: 127.0");
  EXPECT_EQ(silent.read_until_closed(), "");
  EXPECT_TRUE(silent.closed);
  EXPECT_EQ(half_header.read_until_closed(), "");
  EXPECT_TRUE(half_header.closed);
}

TEST(Server, LetsASlowUploadThatKeepsMovingFinish) {
  constexpr auto IDLE = std::chrono::milliseconds(300);
  const auto server = Server::start(loopback_settings(), echo, idle_after(IDLE));
  RawClient client(server->port());
  const std::string body(2000, 'u');
  client.send("POST /slow HTTP/1.1\r\nConnection: close\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n");
  // A byte at a time, each well within the idle time, until the upload has lasted three idle
  // times; then the rest at once.
  const auto start = std::chrono::steady_clock::now();
  std::size_t sent = 0;
  while (sent < body.size() - 1 && std::chrono::steady_clock::now() - start < 3 * IDLE) {
    client.send(body.substr(sent++, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(std::chrono::steady_clock::now() - start, 3 * IDLE);
  client.send(body.substr(sent));
  EXPECT_NE(client.read_until_closed().find(R"("body": ")" + body + R"(")"), std::string::npos);
}

TEST(Server, SendsContinueOnlyWhenTheHandlerReadsTheBody) {
  const auto server = Server::start(loopback_settings(), [](const Request& request) {
    if (request.target == "/refuse") return Response{413, Json::object()};
    return echo(request);
  });
  RawClient reader(server->port());
  reader.send("POST /read HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  EXPECT_EQ(reader.read_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  reader.send("body");
  EXPECT_NE(reader.read_until(R"("body": "body"})").find("HTTP/1.1 200 OK\r\n"), std::string::npos);

  RawClient refused(server->port());
  refused.send("POST /refuse HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  const std::string answer = refused.read_until_closed();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 Content Too Large\r\n")) << answer;
  EXPECT_TRUE(refused.closed);
}

TEST(Server, EarlyRefusalLetsAClientStillSendingItsBodyFinishAndReadTheAnswer) {
  const auto server = Server::start(loopback_settings(), [](const Request&) {
    return Response{413, Json::object()};
  });
  RawClient client(server->port());
  const std::size_t body_size = 4 << 20;
  client.send("POST /big HTTP/1.1\r\nContent-Length: " + std::to_string(body_size) + "\r\n\r\n");
  // A client that sends its whole body before reading (as browsers may) must not have the
  // connection reset under it: some platforms then drop the answer already received.
  std::size_t sent = 0;
  std::thread sender(
      [&client, &sent, body_size] { sent = client.send_until_error(std::string(body_size, 'x')); });
  sender.join();
  EXPECT_EQ(sent, body_size);
  const std::string answer = client.read_until_closed();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 Content Too Large\r\n")) << answer.substr(0, 80);
  EXPECT_TRUE(client.closed);
}

TEST(Server, LetsTheFormReaderJudgeEveryContentLengthAndAnswerWithCrossOriginHeaders) {
  // The draft route itself: a form it reads whole lacks the song and the artist, so a length
  // the reader takes gives that refusal, and one it refuses gives its own.
  const auto server = Server::start(loopback_settings());
  const std::string form =
      "--b\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nSong\r\n--b--\r\n";
  const auto failure = [](std::string_view text) {
    return R"({"ok": false, "message": ")" + std::string(text) +
           R"(", "error": {"interface": "POST /drafts", "httpStatus": 400, "message": ")" +
           std::string(text) + R"("}, "draftSaved": false})";
  };
  struct Case {
    std::string_view name;
    std::optional<std::string> length;
    std::string body;
  };
  const Case cases[] = {
      {"not integer text", "abc", failure("Content-Length 无效")},
      {"negative", "-5", failure("请求体为空")},
      {"missing", std::nullopt, failure("Content-Length 无效")},
      {"valid", std::to_string(form.size()), failure("缺少歌名或艺人")},
      {"integer text with a sign", "+" + std::to_string(form.size()), failure("缺少歌名或艺人")},
  };
  for (const auto& c : cases) {
    std::vector<std::string> headers = {std::string("Origin: ") + WEB_ORIGIN,
                                        "Content-Type: multipart/form-data; boundary=b"};
    if (c.length) headers.push_back("Content-Length: " + *c.length);
    const WireAnswer answer = exchange(server->port(), "POST /drafts HTTP/1.1", headers, form);
    EXPECT_EQ(answer.status_line, "HTTP/1.1 400 Bad Request") << c.name;
    EXPECT_EQ(answer.body, c.body) << c.name;
    EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), WEB_ORIGIN) << c.name;
    EXPECT_EQ(answer.header("Content-Type"), "application/json; charset=utf-8") << c.name;
  }
}

TEST(Server, LetsTheLoginSyncRouteJudgeEveryContentLength) {
  test::ScopedCookieFile cookie("stale=1");
  const auto server = Server::start(loopback_settings());
  const std::string body = R"({"cookie": "a=b"})";
  struct Case {
    std::string_view name;
    std::optional<std::string> length;
    std::string status_line;
    std::string body;
  };
  const std::string prefix = R"({"ok": false, "message": "无法同步 Hikoon 登录状态：)";
  const Case cases[] = {
      {"not integer text", "abc", "HTTP/1.1 400 Bad Request",
       prefix + R"(Content-Length is not an integer: 'abc'"})"},
      {"negative", "-5", "HTTP/1.1 400 Bad Request", prefix + R"(Cookie 数据长度无效"})"},
      {"missing", std::nullopt, "HTTP/1.1 400 Bad Request", prefix + R"(Cookie 数据长度无效"})"},
      {"integer text with a sign", "+" + std::to_string(body.size()), "HTTP/1.1 200 OK",
       R"({"ok": true, "message": "Hikoon 登录状态已同步到本机连接器"})"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> headers = {std::string("Origin: ") + EXTENSION_ORIGIN,
                                        "Content-Type: application/json"};
    if (c.length) headers.push_back("Content-Length: " + *c.length);
    const WireAnswer answer = exchange(server->port(), "POST /auth/cookie HTTP/1.1", headers, body);
    EXPECT_EQ(answer.status_line, c.status_line) << c.name;
    EXPECT_EQ(answer.body, c.body) << c.name;
    EXPECT_EQ(answer.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS") << c.name;
    EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), std::nullopt) << c.name;
  }
}

TEST(Server, ASilentConnectionDoesNotDelayAnotherClient) {
  // "/wait" blocks until "/release" has been served on another connection (at most 5 s), so
  // both answers arrive only if connections are served in parallel.
  std::mutex mutex;
  std::condition_variable released_signal;
  bool released = false;
  const auto server = Server::start(loopback_settings(), [&](const Request& request) {
    Json body = Json::object();
    std::unique_lock lock(mutex);
    if (request.target == "/release") {
      released = true;
      released_signal.notify_all();
    } else if (request.target == "/wait") {
      body["released"] =
          released_signal.wait_for(lock, std::chrono::seconds(5), [&] { return released; });
    }
    return Response{200, std::move(body)};
  });
  RawClient silent(server->port());
  RawClient half_header(server->port());
  half_header.send("GET / HTTP/1.1\r\nHost: 127.0");
  RawClient waiting(server->port());
  waiting.send("GET /wait HTTP/1.1\r\nConnection: close\r\n\r\n");

  RawClient other(server->port());
  other.send("GET /release HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(other.read_until_closed().starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(other.closed);
  EXPECT_NE(waiting.read_until_closed().find(R"({"released": true})"), std::string::npos);
}

TEST(Server, NamesAnAllowedOriginInItsPlaceAmongTheHeadersAndNoOtherOrigin) {
  const auto server = Server::start(loopback_settings());
  const std::vector<std::string> with_origin = {"Server",
                                                "Date",
                                                "Content-Type",
                                                "Access-Control-Allow-Origin",
                                                "Vary",
                                                "Access-Control-Allow-Methods",
                                                "Access-Control-Allow-Headers",
                                                "Access-Control-Max-Age",
                                                "Access-Control-Allow-Private-Network",
                                                "Private-Network-Access-ID",
                                                "Private-Network-Access-Name",
                                                "Content-Length"};
  std::vector<std::string> without_origin = with_origin;
  std::erase(without_origin, "Access-Control-Allow-Origin");
  std::erase(without_origin, "Vary");

  for (const char* line : {"GET /anything HTTP/1.1", "OPTIONS /drafts HTTP/1.1"}) {
    const WireAnswer allowed =
        exchange(server->port(), line, {"Origin: https://www.norta.example"});
    EXPECT_EQ(allowed.names(), with_origin) << line;
    EXPECT_EQ(allowed.header("Access-Control-Allow-Origin"), "https://www.norta.example") << line;
    EXPECT_EQ(allowed.header("Vary"), "Origin") << line;

    const WireAnswer other = exchange(server->port(), line, {"Origin: https://norta.example.evil"});
    EXPECT_EQ(other.names(), without_origin) << line;
  }
  EXPECT_EQ(
      exchange(server->port(), "GET / HTTP/1.1", {"Origin: https://evil.example"}).status_line,
      "HTTP/1.1 403 Forbidden");
}

TEST(Server, ServesTheConnectorOnlyUnderLoopbackHostNames) {
  const auto server = Server::start(loopback_settings());
  const std::string port = std::to_string(server->port());
  RawClient good(server->port());
  good.send("GET / HTTP/1.1\r\nHost: localhost:" + port + "\r\nConnection: close\r\n\r\n");
  const std::string answer = good.read_until_closed();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_NE(answer.find(R"("mode": "new-issue-draft-only-v9-login-sync")"), std::string::npos);

  RawClient rebound(server->port());
  rebound.send("GET / HTTP/1.1\r\nHost: rebound.example:" + port + "\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(rebound.read_until_closed().starts_with("HTTP/1.1 403 Forbidden\r\n"));
}

TEST(Server, StopsAcceptingOnDestructionWithoutWaitingForOpenConnections) {
  auto server = Server::start(loopback_settings(), echo);
  const std::uint16_t port = server->port();
  RawClient open(port);
  open.send("GET /a HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
  ASSERT_NE(open.read_until(R"("body": ""})").find(R"("target": "/a")"), std::string::npos);
  server.reset();
  RawClient late(port);
  EXPECT_FALSE(late.connected());
  // The open connection is still served by its own thread until it ends.
  open.send("GET /b HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_NE(open.read_until_closed().find(R"("target": "/b")"), std::string::npos);
}

// Holds requests to "/hold/…" in the handler until their target, or all, are released. Shared
// with the handler by value: connection threads may outlive the test.
struct HoldGate {
  std::mutex mutex;
  std::condition_variable changed;
  int held = 0;
  std::vector<std::string> released;
  bool all_released = false;

  Response hold(const std::string& target) {
    std::unique_lock lock(mutex);
    ++held;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(20), [&] {
      return all_released || std::find(released.begin(), released.end(), target) != released.end();
    });
    return {200, Json::object()};
  }
  bool wait_until_held(int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return held >= count; });
  }
  void release(const std::string& target) {
    const std::lock_guard lock(mutex);
    released.push_back(target);
    changed.notify_all();
  }
  void release_all() {
    const std::lock_guard lock(mutex);
    all_released = true;
    changed.notify_all();
  }
};

TEST(Server, KeepsAtMostTheCapOfConnectionsAndLetsAnIdleOneMakeRoom) {
  auto gate = std::make_shared<HoldGate>();
  const auto server = Server::start(loopback_settings(), [gate](const Request& request) {
    if (request.target.starts_with("/hold/")) return gate->hold(request.target);
    return Response{200, Json::object()};
  });
  const auto hold = [](std::size_t i) {
    return "GET /hold/" + std::to_string(i) + " HTTP/1.1\r\nConnection: close\r\n\r\n";
  };
  const std::string plain = "GET / HTTP/1.1\r\nConnection: close\r\n\r\n";
  // The idle connection comes first, so it is admitted before the others.
  RawClient idle(server->port());
  std::vector<std::unique_ptr<RawClient>> held;
  for (std::size_t i = 0; i + 1 < MAX_CONNECTIONS; ++i) {
    held.push_back(std::make_unique<RawClient>(server->port()));
    held.back()->send(hold(i));
  }
  ASSERT_TRUE(gate->wait_until_held(static_cast<int>(MAX_CONNECTIONS) - 1));

  // A newcomer takes the place of the connection that sent nothing.
  held.push_back(std::make_unique<RawClient>(server->port()));
  held.back()->send(hold(MAX_CONNECTIONS));
  EXPECT_EQ(idle.read_until_closed(), "");
  EXPECT_TRUE(idle.closed);
  ASSERT_TRUE(gate->wait_until_held(static_cast<int>(MAX_CONNECTIONS)));

  // Every slot serves a request: a connection beyond them is closed at once, unanswered.
  RawClient beyond(server->port());
  EXPECT_EQ(beyond.read_until_closed(), "");
  EXPECT_TRUE(beyond.closed);

  // One ends: its slot is free by the time its client sees the end.
  gate->release("/hold/0");
  EXPECT_TRUE(held.front()->read_until_closed().starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(held.front()->closed);
  RawClient after(server->port());
  after.send(plain);
  EXPECT_TRUE(after.read_until_closed().starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(after.closed);
  gate->release_all();
}

// Stops the accept thread in the accept hook, call by call, once armed: call n returns only
// after allow(n). Shared with the server by value.
struct AcceptGate {
  std::mutex mutex;
  std::condition_variable changed;
  bool armed = false;
  int reached = 0;
  int allowed = 0;

  std::error_code pass() {
    std::unique_lock lock(mutex);
    if (!armed) return {};
    const int call = ++reached;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(20), [&] { return allowed >= call; });
    return {};
  }
  bool wait_until_reached(int call) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return reached >= call; });
  }
  void allow(int call) {
    const std::lock_guard lock(mutex);
    allowed = call;
    changed.notify_all();
  }
};

// A slot that frees up while a batch is being accepted is there for the batch's next connection.
TEST(Server, KeepsAConnectionOfABatchForASlotFreedAsTheBatchIsAccepted) {
  auto holds = std::make_shared<HoldGate>();
  auto accepts = std::make_shared<AcceptGate>();
  ServerOptions options;
  options.accept_fault = [accepts] { return accepts->pass(); };
  const auto server = Server::start(
      loopback_settings(),
      [holds](const Request& request) {
        if (request.target.starts_with("/hold/")) return holds->hold(request.target);
        return Response{200, Json::object()};
      },
      options);
  std::vector<std::unique_ptr<RawClient>> held;
  for (std::size_t i = 0; i < MAX_CONNECTIONS; ++i) {
    held.push_back(std::make_unique<RawClient>(server->port()));
    held.back()->send("GET /hold/" + std::to_string(i) + " HTTP/1.1\r\nConnection: close\r\n\r\n");
  }
  ASSERT_TRUE(holds->wait_until_held(static_cast<int>(MAX_CONNECTIONS)));
  {
    const std::lock_guard lock(accepts->mutex);
    accepts->armed = true;
  }
  // A batch begins with no room: its first connection is accepted while every slot is busy.
  RawClient no_room(server->port());
  ASSERT_TRUE(accepts->wait_until_reached(1));
  RawClient next(server->port());
  accepts->allow(1);
  ASSERT_TRUE(accepts->wait_until_reached(2));
  // `next` is accepted in the same batch; a slot frees up before it is kept or closed.
  holds->release("/hold/0");
  EXPECT_TRUE(held.front()->read_until_closed().starts_with("HTTP/1.1 200 OK\r\n"));
  accepts->allow(2);
  EXPECT_EQ(no_room.read_until_closed(), "");
  EXPECT_TRUE(no_room.closed);
  next.send("GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(next.read_until_closed().starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(next.closed);
  {
    const std::lock_guard lock(accepts->mutex);
    accepts->armed = false;
  }
  accepts->allow(1000);
  holds->release_all();
}

struct AcceptFaultCase {
  std::string_view name;
  std::function<std::error_code()> fault;
};

TEST(Server, GoesOnAcceptingAfterAnyAcceptFailure) {
  const auto error = [](std::errc code) { return [code] { return std::make_error_code(code); }; };
  const AcceptFaultCase cases[] = {
      {"out of descriptors (process)", error(std::errc::too_many_files_open)},
      {"out of descriptors (system)", error(std::errc::too_many_files_open_in_system)},
      {"out of buffers", error(std::errc::no_buffer_space)},
      {"connection aborted", error(std::errc::connection_aborted)},
      {"no memory for the connection", []() -> std::error_code { throw std::bad_alloc(); }},
      {"a system failure thrown",
       []() -> std::error_code {
         throw std::system_error(std::make_error_code(std::errc::too_many_files_open));
       }},
  };
  for (const auto& c : cases) {
    auto failures_left = std::make_shared<std::atomic<int>>(3);
    ServerOptions options;
    options.accept_fault = [failures_left, fault = c.fault]() -> std::error_code {
      if (failures_left->fetch_sub(1) > 0) return fault();
      return {};
    };
    const auto server = Server::start(loopback_settings(), echo, options);
    for (int i = 0; i < 3; ++i) {
      RawClient failed(server->port());
      EXPECT_EQ(failed.read_until_closed(), "") << c.name;
      EXPECT_TRUE(failed.closed) << c.name;
    }
    RawClient served(server->port());
    served.send("GET /after HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_NE(served.read_until_closed().find(R"("target": "/after")"), std::string::npos)
        << c.name;
  }
}

#ifndef _WIN32
TEST(Server, RaisesTheDescriptorSoftLimitToTheHardLimitAsItStarts) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max <= 256) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  rlimit lowered = limit;
  lowered.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const auto server = Server::start(loopback_settings(), echo);
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, limit.rlim_max);
}
#endif

#ifndef _WIN32
// What a process of another user (uid `uid`) receives for `request`, sent over its own
// connection: the child process does nothing but system calls after the fork, since other threads
// may hold locks; the parent reads what it got through a pipe, bounded by 10 s. `closed` tells
// whether the server closed the connection within 5 s of its last bytes.
std::string exchange_as_user(uid_t uid, std::uint16_t port, const std::string& request,
                             bool* closed = nullptr) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_ends[0]);
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    const timeval wait{5, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::_exit(3);
    }
    if (::write(socket, request.data(), request.size()) < 0) ::_exit(4);
    char block[4096];
    ssize_t count;
    while ((count = ::read(socket, block, sizeof block)) > 0) {
      if (::write(pipe_ends[1], block, static_cast<std::size_t>(count)) != count) ::_exit(5);
    }
    ::_exit(count == 0 ? 0 : 6);  // 6: the server kept the connection open
  }
  ::close(pipe_ends[1]);
  std::string received;
  char block[4096];
  for (;;) {
    pollfd ready{pipe_ends[0], POLLIN, 0};
    if (::poll(&ready, 1, 10000) <= 0) break;
    const ssize_t count = ::read(pipe_ends[0], block, sizeof block);
    if (count <= 0) break;
    received.append(block, static_cast<std::size_t>(count));
  }
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (closed) *closed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return received;
}
#endif

// One user's login stays with that user: a connection from a process of another user gets the
// refusal (with the cross-origin headers the web application needs to show it), and its request
// never reaches a handler, nor is its body read.
TEST(Server, AnswersAnotherUsersConnectionsWithARefusalAndNothingElse) {
#ifdef _WIN32
  GTEST_SKIP() << "wine runs every program as one user; the owner lookup is tested in "
                  "platform_tests";
#else
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  std::atomic<int> handled{0};
  const auto server = Server::start(loopback_settings(), [&handled](const Request& request) {
    ++handled;
    return echo(request);
  });
  // A body far larger than what is sent: an answer that waited for it would never come.
  const std::string request =
      "POST /drafts HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) +
      "\r\nOrigin: " + WEB_ORIGIN + "\r\nContent-Length: 10000000\r\n\r\nfirst bytes";

  const WireAnswer other = parse_answer(exchange_as_user(65534, server->port(), request));
  EXPECT_EQ(other.status_line, "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(parse_json(other.body)["message"], std::string(OTHER_USER_REFUSED));
  EXPECT_EQ(parse_json(other.body)["draftSaved"], false);  // a release refused: no draft made
  EXPECT_EQ(other.header("Access-Control-Allow-Origin"), WEB_ORIGIN);
  EXPECT_EQ(handled, 0);

  // Without a body, and asking for nothing about the connection, the refusal still ends it.
  bool closed = false;
  const WireAnswer bodiless = parse_answer(exchange_as_user(
      65534, server->port(),
      "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) + "\r\n\r\n",
      &closed));
  EXPECT_EQ(bodiless.status_line, "HTTP/1.1 403 Forbidden");
  EXPECT_TRUE(closed);
  EXPECT_EQ(handled, 0);

  // The same request from this user's process reaches the handler.
  const WireAnswer own = parse_answer(exchange_as_user(::geteuid(), server->port(),
                                                       "GET /own HTTP/1.1\r\nConnection: "
                                                       "close\r\n\r\n"));
  EXPECT_EQ(own.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(handled, 1);
#endif
}

// The ends each owner check was given, and whether to call them this user's; shared by value with
// the server's accept thread.
struct OwnerCheckRecord {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::vector<ConnectionEnds>> calls;
  bool from_user = true;
  bool held = false;  // the next check waits until released

  std::function<std::vector<bool>(std::span<const ConnectionEnds>)> check() {
    return [this](std::span<const ConnectionEnds> ends) {
      std::unique_lock lock(mutex);
      calls.emplace_back(ends.begin(), ends.end());
      changed.notify_all();
      changed.wait_for(lock, std::chrono::seconds(20), [&] { return !held; });
      return std::vector<bool>(ends.size(), from_user);
    };
  }
  bool wait_for_calls(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return calls.size() >= count; });
  }
  void release() {
    const std::lock_guard lock(mutex);
    held = false;
    changed.notify_all();
  }
};

// Server options whose owner check is `record`'s (kept alive by the check).
ServerOptions judged_by(const std::shared_ptr<OwnerCheckRecord>& record) {
  ServerOptions options;
  options.owner_check = [record](std::span<const ConnectionEnds> ends) {
    return record->check()(ends);
  };
  return options;
}

// A server whose accept thread waits in the owner check of its first connection, so that the
// connections made meanwhile queue up as one batch; `record->release()` lets it go on.
struct HeldAccept {
  std::shared_ptr<OwnerCheckRecord> record = std::make_shared<OwnerCheckRecord>();
  std::unique_ptr<Server> server;
  std::unique_ptr<RawClient> first;

  HeldAccept() {
    record->held = true;
    server = Server::start(loopback_settings(), echo, judged_by(record));
    first = std::make_unique<RawClient>(server->port());
  }
};

// A connection the owner check calls another user's gets the refusal (with the cross-origin
// headers the web application needs to show it) and nothing else: its request never reaches a
// handler, its body is never read, and the connection closes.
TEST(Server, AnswersConnectionsTheOwnerCheckRefusesWithTheRefusalAlone) {
  auto record = std::make_shared<OwnerCheckRecord>();
  record->from_user = false;
  const ServerOptions options = judged_by(record);
  std::atomic<int> handled{0};
  const auto server = Server::start(
      loopback_settings(),
      [&handled](const Request& request) {
        ++handled;
        return echo(request);
      },
      options);
  const std::string host = "\r\nHost: 127.0.0.1:" + std::to_string(server->port());
  struct Case {
    std::string_view name;
    std::string request;
  };
  const Case cases[] = {
      // A body far larger than what is sent: an answer that waited for it would never come.
      {"a release", "POST /drafts HTTP/1.1" + host + "\r\nOrigin: " + WEB_ORIGIN +
                        "\r\nContent-Length: 10000000\r\n\r\nfirst bytes"},
      // Asking for nothing about the connection, it still ends.
      {"a bodiless request",
       "GET /health HTTP/1.1" + host + "\r\nOrigin: " + WEB_ORIGIN + "\r\n\r\n"},
  };
  for (const auto& c : cases) {
    RawClient other(server->port());
    other.send(c.request);
    const WireAnswer answer = parse_answer(other.read_until_closed());
    EXPECT_TRUE(other.closed) << c.name;
    EXPECT_EQ(answer.status_line, "HTTP/1.1 403 Forbidden") << c.name;
    EXPECT_EQ(parse_json(answer.body)["message"], std::string(OTHER_USER_REFUSED)) << c.name;
    EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), WEB_ORIGIN) << c.name;
  }
  EXPECT_EQ(handled, 0);

  {
    const std::lock_guard lock(record->mutex);
    record->from_user = true;
  }
  EXPECT_EQ(exchange(server->port(), "GET /own HTTP/1.1", {}).status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(handled, 1);
}

// The owner check gets each connection's ends as the system's tables name them: an IPv4 client
// of a dual-stack listener as IPv4 (not as its v4-mapped IPv6 form), an IPv6 client as IPv6.
TEST(Server, GivesTheOwnerCheckEachConnectionsEndsInTheirOwnFamily) {
  struct Case {
    std::string_view name;
    const char* listen;
    const char* connect;
    bool v6;
  };
  const Case cases[] = {
      {"IPv4", "127.0.0.1", "127.0.0.1", false},
      {"IPv4 to a dual-stack listener", "::", "127.0.0.1", false},
      {"IPv6", "::1", "::1", true},
  };
  for (const auto& c : cases) {
    auto record = std::make_shared<OwnerCheckRecord>();
    const ServerOptions options = judged_by(record);
    Settings settings = loopback_settings();
    settings.listen_host = c.listen;
    const auto server = Server::start(settings, echo, options);
    asio::io_context io;
    asio::ip::tcp::socket client(io);
    boost::system::error_code error;
    client.connect({asio::ip::make_address(c.connect), server->port()}, error);
    if (error && std::string_view(c.listen) == "::") {
      continue;  // a system whose IPv6 sockets take no IPv4 connections (Windows)
    }
    ASSERT_FALSE(error) << c.name << ": " << error.message();
    ASSERT_TRUE(record->wait_for_calls(1)) << c.name;
    const std::lock_guard lock(record->mutex);
    ASSERT_EQ(record->calls.front().size(), 1u) << c.name;
    const ConnectionEnds ends = record->calls.front().front();
    const auto expected = [&](const asio::ip::tcp::endpoint& endpoint) {
      TcpEndpoint end;
      end.v6 = c.v6;
      end.port = endpoint.port();
      const auto address = asio::ip::make_address(c.connect);
      if (c.v6) {
        const auto bytes = address.to_v6().to_bytes();
        std::copy(bytes.begin(), bytes.end(), end.address.begin());
      } else {
        const auto bytes = address.to_v4().to_bytes();
        std::copy(bytes.begin(), bytes.end(), end.address.begin());
      }
      return end;
    };
    EXPECT_EQ(ends.client, expected(client.local_endpoint())) << c.name;
    EXPECT_EQ(ends.server, expected(client.remote_endpoint())) << c.name;
  }
}

// Connections queued while the accept thread is busy are judged together, in one check.
TEST(Server, JudgesTheConnectionsQueuedMeanwhileInOneOwnerCheck) {
  HeldAccept held;
  ASSERT_TRUE(held.record->wait_for_calls(1));
  const auto& record = held.record;
  const auto& server = held.server;
  // Connected once the system has queued them; the accept thread still waits in the first check.
  std::vector<std::unique_ptr<RawClient>> queued;
  for (int i = 0; i < 10; ++i) queued.push_back(std::make_unique<RawClient>(server->port()));
  record->release();
  ASSERT_TRUE(record->wait_for_calls(2));
  {
    const std::lock_guard lock(record->mutex);
    EXPECT_EQ(record->calls[0].size(), 1u);
    EXPECT_EQ(record->calls[1].size(), 10u);
  }
  for (auto& client : queued) {
    client->send("GET /queued HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_NE(client->read_until_closed().find(R"("target": "/queued")"), std::string::npos);
  }
}

// A burst larger than the room: what would only give way to a newer connection of the same burst
// is closed at once, never judged and given no thread; a request that has arrived is kept before
// any silent connection, and of the silent ones the newest are kept.
TEST(Server, KeepsOfABurstWhatHasRoomRequestsFirstThenTheNewest) {
  HeldAccept held;
  ASSERT_TRUE(held.record->wait_for_calls(1));
  const auto& record = held.record;
  const auto& server = held.server;
  // Queued while the accept thread waits in the first check: more than the cap, two of the
  // oldest with their request sent.
  constexpr std::size_t kBurst = MAX_CONNECTIONS + 36;
  const std::vector<std::size_t> senders = {1, 5};
  const auto request = [](std::size_t i) {
    return "GET /early/" + std::to_string(i) + " HTTP/1.1\r\nConnection: close\r\n\r\n";
  };
  std::vector<std::unique_ptr<RawClient>> burst;
  for (std::size_t i = 0; i < kBurst; ++i) {
    burst.push_back(std::make_unique<RawClient>(server->port()));
    ASSERT_TRUE(burst.back()->connected());
    if (std::find(senders.begin(), senders.end(), i) != senders.end())
      burst.back()->send(request(i));
  }
  record->release();
  // The senders are judged and served first, then the silent ones kept.
  ASSERT_TRUE(record->wait_for_calls(3));

  // The room is the cap: `first` is idle. Kept: the senders and the newest silent ones.
  const std::size_t newest_kept = MAX_CONNECTIONS - senders.size();
  std::vector<std::uint16_t> expected;
  for (const std::size_t i : senders) expected.push_back(burst[i]->local_port());
  for (std::size_t i = kBurst - newest_kept; i < kBurst; ++i) {
    expected.push_back(burst[i]->local_port());
  }
  std::vector<std::uint16_t> judged;
  {
    const std::lock_guard lock(record->mutex);
    std::vector<std::uint16_t> senders_judged;
    for (const auto& ends : record->calls[1]) senders_judged.push_back(ends.client.port);
    EXPECT_EQ(senders_judged.size(), senders.size());
    judged = senders_judged;
    for (const auto& ends : record->calls[2]) judged.push_back(ends.client.port);
  }
  std::sort(expected.begin(), expected.end());
  std::sort(judged.begin(), judged.end());
  EXPECT_EQ(judged, expected);

  for (const std::size_t i : senders) {
    EXPECT_NE(burst[i]->read_until_closed().find("/early/" + std::to_string(i)), std::string::npos)
        << i;
  }
  for (std::size_t i = 0; i < kBurst - newest_kept; ++i) {
    if (std::find(senders.begin(), senders.end(), i) != senders.end()) continue;
    EXPECT_EQ(burst[i]->read_until_closed(), "") << i;
    EXPECT_TRUE(burst[i]->closed) << i;
  }
  burst.back()->send("GET /newest HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_NE(burst.back()->read_until_closed().find(R"("target": "/newest")"), std::string::npos);
}

// A flood longer than the accept thread takes alone is drained by several threads at once. Its
// requests are still judged and served first; of its silent connections only as many as there is
// room for are kept (the newest, as near as threads that accept side by side can tell), and every
// other one is closed unanswered.
TEST(Server, DrainsAFloodWithSeveralThreadsKeepingItsRequestsFirst) {
  HeldAccept held;
  ASSERT_TRUE(held.record->wait_for_calls(1));
  const auto& record = held.record;
  const auto& server = held.server;
  constexpr std::size_t kFlood = 600;
  const std::vector<std::size_t> senders = {3, 250, 480};
  std::vector<std::unique_ptr<RawClient>> flood;
  for (std::size_t i = 0; i < kFlood; ++i) {
    flood.push_back(std::make_unique<RawClient>(server->port()));
    ASSERT_TRUE(flood.back()->connected());
    if (std::find(senders.begin(), senders.end(), i) != senders.end()) {
      flood.back()->send("GET /flood/" + std::to_string(i) +
                         " HTTP/1.1\r\nConnection: close\r\n\r\n");
    }
  }
  record->release();
  ASSERT_TRUE(record->wait_for_calls(3));
  std::vector<std::uint16_t> senders_judged;
  std::vector<std::uint16_t> silent_judged;
  {
    const std::lock_guard lock(record->mutex);
    for (const auto& ends : record->calls[1]) senders_judged.push_back(ends.client.port);
    for (const auto& ends : record->calls[2]) silent_judged.push_back(ends.client.port);
  }
  const auto judged_silent = [&silent_judged](const RawClient& client) {
    return std::find(silent_judged.begin(), silent_judged.end(), client.local_port()) !=
           silent_judged.end();
  };
  std::vector<std::uint16_t> expected_senders;
  for (const std::size_t i : senders) expected_senders.push_back(flood[i]->local_port());
  std::sort(senders_judged.begin(), senders_judged.end());
  std::sort(expected_senders.begin(), expected_senders.end());
  EXPECT_EQ(senders_judged, expected_senders);
  EXPECT_EQ(silent_judged.size(), MAX_CONNECTIONS - senders.size());
  EXPECT_TRUE(judged_silent(*flood.back()));
  for (const std::size_t i : senders) {
    EXPECT_NE(flood[i]->read_until_closed().find("/flood/" + std::to_string(i)), std::string::npos)
        << i;
  }
  // Every silent connection kept is open; every other one is closed unanswered (the closing of a
  // flood goes on beside the accept loop: each close is waited for).
  for (std::size_t i = 0; i < kFlood; ++i) {
    if (std::find(senders.begin(), senders.end(), i) != senders.end()) continue;
    if (judged_silent(*flood[i])) {
      EXPECT_FALSE(flood[i]->closed_by_server()) << i;
    } else {
      EXPECT_EQ(flood[i]->read_until_closed(), "") << i;
      EXPECT_TRUE(flood[i]->closed) << i;
    }
  }
  flood.back()->send("GET /newest HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_NE(flood.back()->read_until_closed().find(R"("target": "/newest")"), std::string::npos);
}

TEST(Server, ReportsAPortInUse) {
  const auto first = Server::start(loopback_settings(), echo);
  Settings same = loopback_settings();
  same.port = first->port();
  EXPECT_THROW(Server::start(same, echo), std::system_error);
}

}  // namespace
}  // namespace norta
