// The kernel's own answer about a socket's owner, asked over netlink (Linux only).
#ifdef __linux__
#include "platform/posix/sock_diag.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "service/connection_ends.h"
#include "support/tcp_endpoints.h"

namespace norta {
namespace {

namespace asio = boost::asio;
using Kind = SockDiagAnswer::Kind;

// One netlink message of `type` with `payload`, as the kernel lays it out.
std::vector<std::uint8_t> diag_message(std::uint16_t type, std::uint32_t sequence,
                                       const void* payload, std::size_t size) {
  nlmsghdr header{};
  header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(size));
  header.nlmsg_type = type;
  header.nlmsg_seq = sequence;
  std::vector<std::uint8_t> bytes(NLMSG_SPACE(size), 0);
  std::memcpy(bytes.data(), &header, sizeof header);
  std::memcpy(bytes.data() + NLMSG_HDRLEN, payload, size);
  return bytes;
}

// The kernel's description of a socket of `family`: its ends as raw 16-byte addresses.
std::vector<std::uint8_t> diag_socket(std::uint32_t sequence, std::uint8_t family,
                                      std::array<std::uint8_t, 16> src, std::uint16_t sport,
                                      std::array<std::uint8_t, 16> dst, std::uint16_t dport,
                                      std::uint32_t uid) {
  inet_diag_msg message{};
  message.idiag_family = family;
  message.idiag_state = 1;  // established
  message.id.idiag_sport = htons(sport);
  message.id.idiag_dport = htons(dport);
  std::memcpy(message.id.idiag_src, src.data(), 16);
  std::memcpy(message.id.idiag_dst, dst.data(), 16);
  message.idiag_uid = uid;
  return diag_message(SOCK_DIAG_BY_FAMILY, sequence, &message, sizeof message);
}

std::vector<std::uint8_t> diag_error(std::uint32_t sequence, int error) {
  nlmsgerr payload{};
  payload.error = error;
  return diag_message(NLMSG_ERROR, sequence, &payload, sizeof payload);
}

std::array<std::uint8_t, 16> mapped(std::uint8_t last) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, last};
}

std::vector<std::uint8_t> joined(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(SockDiagReply, NamesTheOwnerOnlyOfTheSocketAskedFor) {
  const TcpEndpoint client = test::v4(127, 0, 0, 1, 50000);
  const TcpEndpoint server = test::v4(127, 0, 0, 1, 8765);
  const std::array<std::uint8_t, 16> loop4 = {127, 0, 0, 1};
  const std::array<std::uint8_t, 16> any = {};
  const auto ipv4 = [&](std::uint32_t sequence, std::uint16_t sport, std::uint32_t uid) {
    return diag_socket(sequence, AF_INET, loop4, sport, loop4, 8765, uid);
  };
  const std::vector<std::uint8_t> ok = ipv4(7, 50000, 1000);
  std::vector<std::uint8_t> short_message = ok;
  short_message.resize(NLMSG_HDRLEN + 8);
  nlmsghdr header;
  std::memcpy(&header, short_message.data(), sizeof header);
  header.nlmsg_len = static_cast<std::uint32_t>(short_message.size());
  std::memcpy(short_message.data(), &header, sizeof header);
  std::vector<std::uint8_t> cut = ok;
  cut.resize(ok.size() - 4);
  std::array<std::uint8_t, 16> not_mapped = mapped(1);
  not_mapped[10] = 0xFE;
  struct Case {
    std::string_view name;
    std::vector<std::uint8_t> reply;
    TcpEndpoint local;
    TcpEndpoint remote;
    SockDiagAnswer answer;
  };
  const Case cases[] = {
      {"an IPv4 socket", ok, client, server, {Kind::kOwner, 1000}},
      {"an IPv6 socket on v4-mapped addresses",
       diag_socket(7, AF_INET6, mapped(1), 50000, mapped(1), 8765, 1001),
       client,
       server,
       {Kind::kOwner, 1001}},
      {"an IPv6 socket",
       diag_socket(7, AF_INET6, test::v6_loopback(0).address, 50000, test::v6_loopback(0).address,
                   8765, 1002),
       test::v6_loopback(50000),
       test::v6_loopback(8765),
       {Kind::kOwner, 1002}},
      {"a listener the kernel fell back to",
       diag_socket(7, AF_INET, any, 50000, any, 0, 0),
       client,
       server,
       {Kind::kNoSocket, 0}},
      {"another client port", ipv4(7, 50001, 1000), client, server, {Kind::kNoSocket, 0}},
      {"another address", ok, test::v4(127, 0, 0, 2, 50000), server, {Kind::kNoSocket, 0}},
      {"an IPv4 socket for IPv6 ends",
       ok,
       test::v6_loopback(50000),
       test::v6_loopback(8765),
       {Kind::kNoSocket, 0}},
      {"not quite v4-mapped",
       diag_socket(7, AF_INET6, not_mapped, 50000, mapped(1), 8765, 1001),
       client,
       server,
       {Kind::kNoSocket, 0}},
      {"no such socket", diag_error(7, -ENOENT), client, server, {Kind::kNoSocket, 0}},
      {"refused", diag_error(7, -EPERM), client, server, {Kind::kUnavailable, 0}},
      {"a late reply first", joined(ipv4(6, 50000, 0), ok), client, server, {Kind::kOwner, 1000}},
      {"a late error first",
       joined(diag_error(6, -EPERM), ok),
       client,
       server,
       {Kind::kOwner, 1000}},
      {"only a late reply", ipv4(6, 50000, 1000), client, server, {Kind::kNoReply, 0}},
      {"nothing", {}, client, server, {Kind::kNoReply, 0}},
      {"cut short", cut, client, server, {Kind::kUnavailable, 0}},
      {"a description too short", short_message, client, server, {Kind::kUnavailable, 0}},
      {"less than a header", {1, 2, 3}, client, server, {Kind::kUnavailable, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_sock_diag_reply(c.reply, 7, c.local, c.remote), c.answer) << c.name;
  }
}

TEST(SockDiag, NamesThisUserAsOwnerOfEachKindOfLoopbackConnection) {
  struct Case {
    std::string_view name;
    const char* listen;
    const char* connect;
  };
  const Case cases[] = {
      {"IPv4", "127.0.0.1", "127.0.0.1"},
      {"IPv6", "::1", "::1"},
      {"an IPv4 client of a dual-stack listener", "::", "127.0.0.1"},
      {"an IPv6 client socket on a v4-mapped address", "127.0.0.1", "::ffff:127.0.0.1"},
  };
  const SockDiagAnswer mine{Kind::kOwner, static_cast<std::uint32_t>(::geteuid())};
  for (const auto& c : cases) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address(c.listen), 0});
    asio::ip::tcp::socket client(io);
    boost::system::error_code error;
    client.connect({asio::ip::make_address(c.connect), acceptor.local_endpoint().port()}, error);
    ASSERT_FALSE(error) << c.name << ": " << error.message();
    asio::ip::tcp::socket accepted(io);
    acceptor.accept(accepted);
    const TcpEndpoint peer = endpoint_of(accepted.remote_endpoint());
    const TcpEndpoint local = endpoint_of(accepted.local_endpoint());
    EXPECT_EQ(sock_diag_owner(peer, local), mine) << c.name;
    EXPECT_EQ(sock_diag_owner(local, peer), mine) << c.name << " (the server's end)";
    TcpEndpoint gone = peer;
    gone.port = static_cast<std::uint16_t>(peer.port == 65535 ? 1 : peer.port + 1);
    EXPECT_EQ(sock_diag_owner(gone, local).kind, Kind::kNoSocket) << c.name;
  }
}

// The owner check at the moment it matters most: the process has no descriptor left.
TEST(SockDiag, TellsAConnectionsOwnerWhenTheProcessHasNoDescriptorLeft) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  std::vector<ConnectionEnds> connections;
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> sockets;
  for (int i = 0; i < 3; ++i) {
    auto client = std::make_unique<asio::ip::tcp::socket>(io);
    client->connect(acceptor.local_endpoint());
    auto accepted = std::make_unique<asio::ip::tcp::socket>(io);
    acceptor.accept(*accepted);
    connections.push_back(
        {endpoint_of(accepted->remote_endpoint()), endpoint_of(accepted->local_endpoint())});
    sockets.push_back(std::move(client));
    sockets.push_back(std::move(accepted));
  }
  prepare_owner_check();

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int highest = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
  ASSERT_GE(highest, 0);
  rlimit lowered = saved;
  lowered.rlim_cur = static_cast<rlim_t>(highest) + 16;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<int> taken{highest};
  for (int fd; (fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0)) >= 0 && taken.size() < 4096;) {
    taken.push_back(fd);
  }
  const bool exhausted = errno == EMFILE;
  // Each check of the batch is its own lookup; every one still gets the kernel's answer.
  const std::vector<bool> allowed = connections_from_current_user(connections);
  for (const int fd : taken) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(exhausted);
  EXPECT_EQ(allowed, std::vector<bool>(3, true));
}

}  // namespace
}  // namespace norta
#endif
