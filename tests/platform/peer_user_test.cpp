#include "platform/peer_user.h"
#include "service/connection_ends.h"
#include "support/tcp_endpoints.h"
#include "support/wine.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace norta {
namespace {

namespace asio = boost::asio;

using test::v4;
using test::v6_loopback;

// Lines as this machine's kernel prints them (little-endian words), with the header, a listener,
// both ends of one loopback connection (the client's end owned by uid 1000) and a damaged line.
constexpr std::string_view PROC_NET_TCP =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n"
    "   0: 0100007F:2231 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
    "1085 1 0000000012c0e592 100 0 0 10 0\n"
    "   1: 0100007F:2231 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0        0 "
    "2001 1 0000000075edd60b 20 4 30 10 -1\n"
    "   2: 0100007F:D431 0100007F:2231 01 00000000:00000000 00:00000000 00000000  1000        0 "
    "2002 1 0000000075edd60c 20 4 30 10 -1\n"
    "   3: 0100007G:D431 0100007F:2231 01 00000000:00000000 00:00000000 00000000  1000\n";

// The client's end of a connection over ::1 in /proc/net/tcp6.
constexpr std::string_view PROC_NET_TCP6 =
    "  sl  local_address                         remote_address                        st "
    "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000001000000:D432 00000000000000000000000001000000:2231 01 "
    "00000000:00000000 00:00000000 00000000   999        0 3001 1 0000000075edd60d 20 4 30 10 -1\n";

TEST(ProcNetTcp, ReadsAddressesPortsAndOwnersAsTheKernelPrintsThem) {
  const auto rows = parse_proc_net_tcp(PROC_NET_TCP, false);
  ASSERT_EQ(rows.size(), 3u);  // the header and the damaged line are skipped
  EXPECT_TRUE(rows[0].listening);
  EXPECT_FALSE(rows[1].listening);
  EXPECT_EQ(rows[0].local, v4(127, 0, 0, 1, 8753));
  EXPECT_EQ(rows[0].remote, v4(0, 0, 0, 0, 0));
  EXPECT_EQ(rows[2].local, v4(127, 0, 0, 1, 54321));
  EXPECT_EQ(rows[2].uid_or_pid, 1000u);

  const auto rows6 = parse_proc_net_tcp(PROC_NET_TCP6, true);
  ASSERT_EQ(rows6.size(), 1u);
  EXPECT_EQ(rows6[0].local, v6_loopback(54322));
  EXPECT_EQ(rows6[0].remote, v6_loopback(8753));
  EXPECT_EQ(rows6[0].uid_or_pid, 999u);
}

TEST(ConnectionOwner, IsTheOwnerOfTheRowFromTheClientToTheServerAndNoOther) {
  const TcpEndpoint server = v4(127, 0, 0, 1, 8753);
  const TcpEndpoint client = v4(127, 0, 0, 1, 54321);
  const TcpTableRow server_end{server, client, 0};
  const TcpTableRow client_end{client, server, 1000};
  struct Case {
    const char* name;
    std::vector<TcpTableRow> rows;
    std::optional<std::uint64_t> owner;
  };
  const Case cases[] = {
      {"both ends listed", {server_end, client_end}, 1000},
      {"only the server's end (the server's own uid)", {server_end}, std::nullopt},
      {"another client port", {{v4(127, 0, 0, 1, 54320), server, 7}}, std::nullopt},
      {"another server port", {{client, v4(127, 0, 0, 1, 8754), 7}}, std::nullopt},
      {"another address", {{v4(127, 0, 0, 2, 54321), server, 7}}, std::nullopt},
      {"the same port over IPv6", {{v6_loopback(54321), v6_loopback(8753), 7}}, std::nullopt},
      {"two rows, one owner", {client_end, client_end}, 1000},
      {"two rows, two owners", {client_end, {client, server, 0}}, std::nullopt},
      {"empty table", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(connection_owner(c.rows, client, server), c.owner) << c.name;
  }
}

// The owner check with every source faked: the client's process is 4242, this process 100.
TEST(CheckConnectionOwner, DecidesFromWhicheverSourceAnswersAndRefusesAChangedOwner) {
  const TcpEndpoint server = v4(127, 0, 0, 1, 8765);
  const TcpEndpoint client = v4(127, 0, 0, 1, 50000);
  const std::vector<TcpTableRow> rows = {{server, client, 100}, {client, server, 4242}};
  using Table = std::optional<std::vector<TcpTableRow>>;
  using enum UserMatch;
  const OwnerVerdict allowed{true, PeerRefusal::kNone};
  struct Case {
    const char* name;
    Table first;
    Table second;
    bool opens;
    UserMatch listed;
    UserMatch token;
    OwnerVerdict verdict;
  };
  const Case cases[] = {
      {"the list and the token name this user", rows, rows, true, kSame, kSame, allowed},
      {"a sandboxed browser: the process does not open", rows, rows, false, kSame, kOther, allowed},
      {"the list fails, the token names this user", rows, rows, true, kUnknown, kSame, allowed},
      {"the list fails and the process does not open",
       rows,
       rows,
       false,
       kUnknown,
       kSame,
       {false, PeerRefusal::kOwnerUnreadable}},
      {"the token cannot be read and the list fails",
       rows,
       rows,
       true,
       kUnknown,
       kUnknown,
       {false, PeerRefusal::kOwnerUnreadable}},
      {"the list names another user",
       rows,
       rows,
       false,
       kOther,
       kUnknown,
       {false, PeerRefusal::kOtherUser}},
      {"the token names another user, the list this one",
       rows,
       rows,
       true,
       kSame,
       kOther,
       {false, PeerRefusal::kOtherUser}},
      {"the list names another user, the token this one",
       rows,
       rows,
       true,
       kOther,
       kSame,
       {false, PeerRefusal::kOtherUser}},
      {"the table cannot be read",
       std::nullopt,
       rows,
       true,
       kSame,
       kSame,
       {false, PeerRefusal::kTableUnreadable}},
      {"no row for the client's end",
       std::vector<TcpTableRow>{rows[0]},
       rows,
       true,
       kSame,
       kSame,
       {false, PeerRefusal::kNoOwner}},
      {"the second read fails",
       rows,
       std::nullopt,
       true,
       kSame,
       kSame,
       {false, PeerRefusal::kOwnerChanged}},
      {"the id names another process on the second read",
       rows,
       std::vector<TcpTableRow>{rows[0], {client, server, 4343}},
       true,
       kSame,
       kSame,
       {false, PeerRefusal::kOwnerChanged}},
      {"the row is gone on the second read",
       rows,
       std::vector<TcpTableRow>{rows[0]},
       true,
       kSame,
       kSame,
       {false, PeerRefusal::kOwnerChanged}},
      {"this process's own connection", std::vector<TcpTableRow>{{client, server, 100}},
       std::nullopt, false, kUnknown, kUnknown, allowed},
      {"a table that names no owners (wine)",
       std::vector<TcpTableRow>{{server, client, 0}, {client, server, 0}}, std::nullopt, false,
       kUnknown, kUnknown, allowed},
  };
  for (const auto& c : cases) {
    int reads = 0;
    std::weak_ptr<void> hold;
    bool held_at_second_read = false;
    OwnerSources sources;
    sources.self = 100;
    sources.read_table = [&]() -> Table {
      if (++reads == 1) return c.first;
      held_at_second_read = !hold.expired();
      return c.second;
    };
    sources.hold = [&](std::uint64_t owner) -> std::shared_ptr<void> {
      EXPECT_EQ(owner, 4242u) << c.name;
      if (!c.opens) return nullptr;
      auto held = std::make_shared<int>(0);
      hold = held;
      return held;
    };
    sources.listed_user = [&](std::uint64_t) { return c.listed; };
    sources.token_user = [&](std::uint64_t, const std::shared_ptr<void>& held) {
      EXPECT_TRUE(held) << c.name;
      return c.token;
    };
    EXPECT_EQ(check_connection_owner(client, server, sources), c.verdict) << c.name;
    if (reads == 2) {
      EXPECT_EQ(held_at_second_read, c.opens) << c.name;
    }
  }
}

// A batch costs two reads of the table whatever its size; each owner is held once, before any
// user is asked for and until the second read, and each connection gets its own verdict.
TEST(CheckConnectionOwners, JudgesABatchWithOneReadBeforeAndOneAfterTheHolds) {
  const TcpEndpoint server = v4(127, 0, 0, 1, 8765);
  const auto client = [](std::uint16_t port) { return v4(127, 0, 0, 1, port); };
  // 4242 is this user's browser (two connections), 777 another user's, 900 this user's but its
  // connection changes hands between the reads; 51000 has no row.
  const std::vector<TcpTableRow> first = {
      {server, client(50000), 100}, {client(50000), server, 4242}, {client(50001), server, 4242},
      {client(50002), server, 777}, {client(50003), server, 900},  {client(50004), server, 100}};
  std::vector<TcpTableRow> second = first;
  second[4].uid_or_pid = 901;
  const std::vector<ConnectionEnds> batch = {{client(50000), server}, {client(50001), server},
                                             {client(50002), server}, {client(50003), server},
                                             {client(50004), server}, {client(51000), server}};
  int reads = 0;
  std::map<std::uint64_t, int> holds;
  std::map<std::uint64_t, std::weak_ptr<void>> held;
  bool all_held_when_asked = true;
  bool all_held_at_second_read = true;
  OwnerSources sources;
  sources.self = 100;
  const auto all_held = [&] {
    return std::all_of(held.begin(), held.end(), [](const auto& h) { return !h.second.expired(); });
  };
  sources.read_table = [&]() -> std::optional<std::vector<TcpTableRow>> {
    if (++reads == 1) return first;
    all_held_at_second_read = all_held() && held.size() == 3;
    return second;
  };
  sources.hold = [&](std::uint64_t owner) -> std::shared_ptr<void> {
    ++holds[owner];
    auto hold = std::make_shared<int>(0);
    held[owner] = hold;
    return hold;
  };
  sources.listed_user = [&](std::uint64_t owner) {
    all_held_when_asked = all_held_when_asked && held.size() == 3 && all_held();
    return owner == 777 ? UserMatch::kOther : UserMatch::kSame;
  };
  sources.token_user = [](std::uint64_t, const std::shared_ptr<void>&) {
    return UserMatch::kUnknown;
  };
  const OwnerVerdict allowed{true, PeerRefusal::kNone};
  const std::vector<OwnerVerdict> expected = {allowed,
                                              allowed,
                                              {false, PeerRefusal::kOtherUser},
                                              {false, PeerRefusal::kOwnerChanged},
                                              allowed,
                                              {false, PeerRefusal::kNoOwner}};
  EXPECT_EQ(check_connection_owners(batch, sources), expected);
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(holds, (std::map<std::uint64_t, int>{{777, 1}, {900, 1}, {4242, 1}}));
  EXPECT_TRUE(all_held_when_asked);
  EXPECT_TRUE(all_held_at_second_read);
}

TEST(PeerRefusalRecord, CountsEachRefusalAndKeepsTheLatest) {
  const PeerRefusalRecord before = last_peer_refusal();
  note_peer_refusal(PeerRefusal::kOtherUser);
  note_peer_refusal(PeerRefusal::kOwnerChanged);
  const PeerRefusalRecord after = last_peer_refusal();
  EXPECT_EQ(after.count, before.count + 2);
  EXPECT_EQ(after.latest, PeerRefusal::kOwnerChanged);
}

TEST(ListenerOwner, IsTheOwnerOfTheListeningRowOnThePortOnly) {
  const TcpEndpoint listener = v4(127, 0, 0, 1, 8765);
  const TcpEndpoint client = v4(127, 0, 0, 1, 54321);
  const TcpTableRow listening{listener, v4(0, 0, 0, 0, 0), 1000, true};
  TcpEndpoint any6;
  any6.v6 = true;
  any6.port = 8765;
  struct Case {
    const char* name;
    std::vector<TcpTableRow> rows;
    std::optional<std::uint64_t> owner;
  };
  const Case cases[] = {
      {"the listener", {listening}, 1000},
      {"a listener on 0.0.0.0", {{v4(0, 0, 0, 0, 8765), v4(0, 0, 0, 0, 0), 7, true}}, 7},
      // A connection's end on the port (a client of the listener) is not the listener.
      {"only an accepted connection", {{listener, client, 9, false}}, std::nullopt},
      {"the listener and its connections", {{listener, client, 9, false}, listening}, 1000},
      {"another port", {{v4(127, 0, 0, 1, 8766), v4(0, 0, 0, 0, 0), 7, true}}, std::nullopt},
      {"another address", {{v4(127, 0, 0, 2, 8765), v4(0, 0, 0, 0, 0), 7, true}}, std::nullopt},
      {"the other family", {{any6, any6, 7, true}}, std::nullopt},
      {"two listeners, two owners",
       {listening, {v4(0, 0, 0, 0, 8765), v4(0, 0, 0, 0, 0), 7, true}},
       std::nullopt},
      {"empty table", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(listener_owner(c.rows, listener), c.owner) << c.name;
  }
}

// The system's own table: a connection this process made is this user's; an end that no socket
// holds is nobody's, so it is refused.
TEST(PeerUser, TellsThisUsersConnectionFromOneNoSocketHolds) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket accepted(io);
  acceptor.accept(accepted);
  const TcpEndpoint peer = endpoint_of(accepted.remote_endpoint());
  const TcpEndpoint local = endpoint_of(accepted.local_endpoint());
  EXPECT_TRUE(connection_from_current_user(peer, local));
  if (test::running_under_wine()) {
    GTEST_SKIP() << "wine's connection table gives every socket process id 0, so it cannot tell "
                    "an end no socket holds (nor another user's) from this user's";
  }
  TcpEndpoint gone = peer;
  gone.port = static_cast<std::uint16_t>(peer.port == 65535 ? 1 : peer.port + 1);
  const PeerRefusalRecord before = last_peer_refusal();
  EXPECT_FALSE(connection_from_current_user(gone, local));
  EXPECT_EQ(last_peer_refusal().count, before.count + 1);
  EXPECT_EQ(last_peer_refusal().latest, PeerRefusal::kNoOwner);
}

// The system's own table: this process's listener is this user's; a port nobody listens on has no
// holder to trust.
TEST(PeerUser, TellsThisUsersListenerFromAPortNobodyListensOn) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  const TcpEndpoint listening = endpoint_of(acceptor.local_endpoint());
  asio::ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  const ListenerUser expected =
      test::running_under_wine() ? ListenerUser::unknown : ListenerUser::current;
  EXPECT_EQ(listener_user(listening), expected);
  // The client's end is a connection, not a listener.
  EXPECT_EQ(listener_user(endpoint_of(client.local_endpoint())), ListenerUser::other);
}

}  // namespace
}  // namespace norta
