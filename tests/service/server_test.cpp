#include "service/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

namespace norta {
namespace {

// A raw loopback client whose every wait is bounded.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    timeval timeout{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  void send(std::string_view bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Sends what it can; returns how many bytes went out before an error.
  std::size_t send_until_error(std::string_view bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t count = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (count <= 0) break;
      sent += static_cast<std::size_t>(count);
    }
    return sent;
  }
  // Everything until the server closes (or 5 s pass without data: `closed` stays false).
  std::string read_until_closed() {
    std::string data;
    char block[4096];
    for (;;) {
      const ssize_t count = ::recv(fd_, block, sizeof block, 0);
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
      const ssize_t count = ::recv(fd_, block, sizeof block, 0);
      if (count <= 0) break;
      data.append(block, static_cast<std::size_t>(count));
    }
    return data;
  }
  bool closed = false;

 private:
  int fd_;
  bool connected_ = false;
};

Settings loopback_settings() {
  Settings settings;
  settings.port = 0;
  settings.web_origins = {"https://norta.example"};
  return settings;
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
      Server::start(loopback_settings(), echo, {.idle_timeout = std::chrono::milliseconds(200)});
  RawClient silent(server->port());
  RawClient half_header(server->port());
  half_header.send("GET / HTTP/1.1\r\nHost: 127.0");
  EXPECT_EQ(silent.read_until_closed(), "");
  EXPECT_TRUE(silent.closed);
  EXPECT_EQ(half_header.read_until_closed(), "");
  EXPECT_TRUE(half_header.closed);
}

TEST(Server, LetsASlowUploadThatKeepsMovingFinish) {
  const auto server =
      Server::start(loopback_settings(), echo, {.idle_timeout = std::chrono::milliseconds(300)});
  RawClient client(server->port());
  client.send("POST /slow HTTP/1.1\r\nConnection: close\r\nContent-Length: 8\r\n\r\n");
  for (char c : std::string("12345678")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    client.send(std::string(1, c));
  }
  EXPECT_NE(client.read_until_closed().find(R"("body": "12345678")"), std::string::npos);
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

TEST(Server, ReportsAPortInUse) {
  const auto first = Server::start(loopback_settings(), echo);
  Settings same = loopback_settings();
  same.port = first->port();
  EXPECT_THROW(Server::start(same, echo), std::system_error);
}

}  // namespace
}  // namespace norta
