/*
 * Tests the simulator's server side rather than its routes: injected faults, recording of
 * requests, HTTP details such as pipelining, shutdown, and TLS. A fault is matched by path and
 * optionally by host, and changes, delays, holds or drops the answer. Holds let a test know that a
 * request has arrived before it goes on, which avoids guessing with sleeps. The TLS tests start
 * the simulator with the test certificates and connect with a raw stream, the test client and the
 * program's own HTTP client.
 */
#include "sim/hikoon_sim.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/http_client.h"
#include "sim/sim_state.h"
#include "sim_client.h"
#include "support/test_certs.h"

namespace norta::sim {
namespace {

using namespace std::chrono_literals;
using test::fetch;
using test::SimClient;
using ::testing::HasSubstr;

// With no fault in the way, these headers get the login page and its token. A reply without
// "csrf-token" therefore shows that the fault answered in place of the route.
const test::Headers kLoginHeaders = {{"Cookie", DEMO_COOKIE}, {"User-Agent", "Mozilla/5.0"}};

// A fault on `path`, changed by `edit`.
template <class Edit>
Fault fault_on(std::string path, Edit edit) {
  Fault fault;
  fault.path = std::move(path);
  // The edit gets the whole fault, so one lambda can set several fields; what it leaves alone
  // keeps its default.
  edit(fault);
  return fault;
}

TEST(HikoonSimFaults, AnswerWithTheNamedMisbehaviour) {
  struct Case {
    std::string name;
    Fault fault;
    int status;
    std::string content_type;
    std::string body;
  };
  // A status alone brings a JSON envelope that repeats that status. An exact body replaces the
  // envelope and leaves the status at 200 unless one is set as well. An empty body in a row means
  // that the text is not compared.
  const Case cases[] = {
      {"status", fault_on("/legal/index", [](Fault& f) { f.status = 503; }), 503,
       "application/json",
       R"({"code": 503, "status": 503, "message": "simulated failure", "data": null})"},
      {"not json", fault_on("/legal/index", [](Fault& f) { f.not_json = true; }), 200, "text/html",
       ""},
      {"exact body", fault_on("/legal/index", [](Fault& f) { f.body = "{\"code\": 7}"; }), 200,
       "application/json", "{\"code\": 7}"},
      {"exact body and status",
       fault_on("/legal/index",
                [](Fault& f) {
                  f.status = 500;
                  f.body = "oops";
                }),
       500, "application/json", "oops"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new simulator for each case, so the fault of one case can't answer in the next.
    HikoonSim sim;
    sim.add_fault(c.fault);
    const auto reply = fetch(sim.port(), "GET", "/legal/index", kLoginHeaders);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_THAT(*reply.header("Content-Type"), HasSubstr(c.content_type));
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body);
    }
    EXPECT_THAT(reply.body, ::testing::Not(HasSubstr("csrf-token")));
  }
}

TEST(HikoonSimFaults, RedirectAnswers302WithLocation) {
  HikoonSim sim;
  // The target is built from the running simulator's address, since the port is known only once it
  // is up.
  sim.add_fault(
      fault_on("/legal/index", [&](Fault& f) { f.redirect_to = sim.url("/legal/login"); }));
  const auto reply = fetch(sim.port(), "GET", "/legal/index", kLoginHeaders);
  EXPECT_EQ(reply.status, 302);
  EXPECT_EQ(reply.header("Location"), sim.url("/legal/login"));
}

TEST(HikoonSimFaults, DropClosesTheConnectionWithoutAnswer) {
  HikoonSim sim;
  sim.add_fault(fault_on("/legal/index", [](Fault& f) { f.drop = true; }));
  EXPECT_THROW(fetch(sim.port(), "GET", "/legal/index", kLoginHeaders),
               boost::system::system_error);
  // The request is recorded even though it never got an answer.
  EXPECT_EQ(sim.requests().size(), 1u);
}

TEST(HikoonSimFaults, ApplyToTheNextTimesMatchingRequestsOnly) {
  HikoonSim sim;
  // This fault names no host and so matches both hosts, for two requests. The second fault is
  // limited to hosts starting with "storage." and has no count.
  sim.add_fault(fault_on("/legal/index", [](Fault& f) {
    f.status = 500;
    f.times = 2;
  }));
  sim.add_fault(fault_on("/legal/index", [](Fault& f) {
    f.host_prefix = "storage.";
    f.status = 418;
  }));
  SimClient client(sim.port());
  // The first fault comes first for either host, so requests 1 and 2 get 500 and use it up; the
  // query string does not matter for the match. Request 3 has another host and reaches the route.
  // Requests 4 and 5 get 418, as a fault without a count goes on applying.
  EXPECT_EQ(client.send("GET", "/legal/index?x=1", kLoginHeaders).status, 500);
  EXPECT_EQ(client.send("GET", "/legal/index", {{"Host", "storage.localhost"}}).status, 500);
  EXPECT_EQ(client.send("GET", "/legal/index", kLoginHeaders).status, 200);
  EXPECT_EQ(client.send("GET", "/legal/index", {{"Host", "storage.localhost"}}).status, 418);
  EXPECT_EQ(client.send("GET", "/legal/index", {{"Host", "storage.localhost"}}).status, 418);
  sim.clear_faults();
  EXPECT_EQ(client.send("GET", "/legal/index", kLoginHeaders).status, 200);
}

TEST(HikoonSimFaults, DelayHoldsTheAnswerBack) {
  HikoonSim sim;
  sim.add_fault(fault_on("/legal/index", [](Fault& f) {
    f.delay = std::chrono::milliseconds(200);
    f.times = 1;
  }));
  const auto start = std::chrono::steady_clock::now();
  const auto reply = fetch(sim.port(), "GET", "/legal/index", kLoginHeaders);
  // Only a lower bound is checked, so a slow machine can't fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  EXPECT_EQ(reply.status, 200);  // a delay alone leaves the answer to the routes
}

TEST(HikoonSimFaults, HoldKeepsRequestsUnansweredUntilReleased) {
  HikoonSim sim;
  sim.add_fault(fault_on("/legal/index", [](Fault& f) {
    f.hold = "login";
    f.times = 2;
  }));
  std::atomic<int> answered = 0;
  // Sized before the threads start, because each thread writes through a reference to its own
  // element. Growing the vector later would invalidate those references.
  std::vector<int> statuses(2);
  std::vector<std::thread> clients;
  for (int& status : statuses) {
    clients.emplace_back([&, port = sim.port()] {
      status = fetch(port, "GET", "/legal/index", kLoginHeaders).status;
      ++answered;
    });
  }
  // Once this returns, both requests are at the hold. The check that none was answered then has a
  // meaning; without the wait it would also pass if the threads had not yet started.
  ASSERT_TRUE(sim.wait_until_held("login", 2, 30s));
  EXPECT_EQ(answered, 0);
  EXPECT_EQ(sim.held_count("login"), 2u);
  EXPECT_FALSE(sim.wait_until_held("login", 3, 1ms));  // the deadline passes: false, no hang

  sim.release_hold("login");
  // The statuses are plain ints written by the threads, so they may be read only after the joins.
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(statuses,
            (std::vector<int>{200, 200}));  // a hold alone leaves the answer to the routes

  // A released name holds nothing any more; a new name holds again, before any delay.
  sim.add_fault(fault_on("/legal/index", [](Fault& f) {
    f.hold = "login";
    f.times = 1;
  }));
  // Sent from the test's own thread, which would block here if the released name still held
  // requests.
  EXPECT_EQ(fetch(sim.port(), "GET", "/legal/index", kLoginHeaders).status, 200);
  // The count covers every request that has come to the hold, including those let go: two before
  // the release and one after, so 3.
  EXPECT_EQ(sim.held_count("login"), 3u);
}

TEST(HikoonSim, StopsWithOpenConnectionsPendingDelayAndHeldRequests) {
  // The threads and the counter live outside the block because the clients are still waiting when
  // the simulator is destroyed at its end.
  std::vector<std::thread> waiting;
  std::atomic<int> clients_failed = 0;
  {
    HikoonSim sim;
    // "/slow" waits at its hold until released, then for an hour; "/held" is never released.
    sim.add_fault(fault_on("/slow", [](Fault& f) {
      f.hold = "slow";
      f.delay = std::chrono::hours(1);
    }));
    sim.add_fault(fault_on("/held", [](Fault& f) { f.hold = "held"; }));
    SimClient idle(sim.port());  // an open keep-alive connection
    EXPECT_EQ(idle.send("GET", "/missing").status, 404);
    for (const char* path : {"/slow", "/held"}) {
      // The port is captured by value, so a thread does not touch the simulator object, which may
      // be gone while the thread still runs.
      waiting.emplace_back([&, path, port = sim.port()] {
        try {
          fetch(port, "GET", path);
        } catch (const boost::system::system_error&) {
          ++clients_failed;
        }
      });
    }
    // Both requests must have arrived before the block ends. One that came later might find no
    // server at all and would fail for the wrong reason.
    ASSERT_TRUE(sim.wait_until_held("slow", 1, 30s));
    ASSERT_TRUE(sim.wait_until_held("held", 1, 30s));
    // This moves "/slow" from its hold into the delay of an hour. The destructor then has to end a
    // delay and a hold, and a shutdown that waited for either would hang the test.
    sim.release_hold("slow");
  }
  for (std::thread& thread : waiting) thread.join();
  // Both clients see their connection end without an answer.
  EXPECT_EQ(clients_failed, 2);
}

TEST(HikoonSim, RecordsEveryRequest) {
  HikoonSim sim;
  SimClient client(sim.port());
  // "dir" is given twice, and the lookup below must return the first. The values are encoded in
  // two ways: %2F becomes a slash and the plus sign a space, while the recorded target stays as
  // sent.
  client.send("POST", "/file/x?dir=a%2Fb&type=wav+file&dir=second", {{"X-Test", "1"}},
              "{\"a\": 1}");
  // One byte over the limit. Such a body is recorded as empty rather than cut short, so the
  // Content-Length header is the way to learn its size.
  client.send("POST", "/big", {}, std::string(RECORDED_BODY_LIMIT + 1, 'b'));

  const auto requests = sim.requests();
  ASSERT_EQ(requests.size(), 2u);
  const RecordedRequest& first = requests[0];
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.target, "/file/x?dir=a%2Fb&type=wav+file&dir=second");
  EXPECT_EQ(first.path, "/file/x");
  EXPECT_EQ(first.host, "127.0.0.1");
  // Sent as "X-Test" and asked for in lower case: the lookup ignores case.
  EXPECT_EQ(first.header("x-test"), "1");
  EXPECT_EQ(first.query("dir"), "a/b");
  EXPECT_EQ(first.query("type"), "wav file");
  EXPECT_EQ(first.query("absent"), std::nullopt);
  EXPECT_EQ(first.body, "{\"a\": 1}");
  EXPECT_EQ(requests[1].body, "");  // above the recording limit
  EXPECT_EQ(requests[1].header("Content-Length"), std::to_string(RECORDED_BODY_LIMIT + 1));

  sim.clear_requests();
  EXPECT_TRUE(sim.requests().empty());
}

TEST(HikoonSim, SendsContinueBeforeReadingAnExpectedBody) {
  HikoonSim sim;
  SimClient client(sim.port());
  test::http::request<test::http::string_body> request{test::http::verb::put, "/upload", 11};
  request.set(test::http::field::host, "127.0.0.1");
  request.set(test::http::field::expect, "100-continue");
  // The length is set by hand because the request object has no body; the five bytes are written
  // separately below.
  request.content_length(5);
  test::http::request_serializer<test::http::string_body> serializer{request};
  // Only the header goes out, and the client then reads. A server that waited for the body before
  // sending 100 would leave both sides waiting.
  test::http::write_header(client.socket(), serializer);
  EXPECT_EQ(client.read().status, 100);
  boost::asio::write(client.socket(), boost::asio::buffer(std::string("hello")));
  EXPECT_EQ(client.read().status, 404);
  EXPECT_EQ(sim.requests().back().body, "hello");
  EXPECT_EQ(client.send("GET", "/again").status, 404);  // the connection stays usable
}

TEST(HikoonSim, ReadsPipelinedAndChunkedBodies) {
  HikoonSim sim;
  SimClient client(sim.port());
  // Three requests in a single write. The second body comes in chunks of 2 bytes, "de", and 1
  // byte, "f", ended by a chunk of size 0, which gives "def". Reading a byte too many or too few
  // from either body would spoil the request behind it.
  const std::string wire =
      "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc"
      "POST /b HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
      "2\r\nde\r\n1\r\nf\r\n0\r\n\r\n"
      "GET /c HTTP/1.1\r\nHost: h\r\n\r\n";
  boost::asio::write(client.socket(), boost::asio::buffer(wire));
  // None of these paths exists, so three 404 replies mean that all three requests were told apart
  // and answered.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client.read().status, 404);
  const auto requests = sim.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].body, "abc");
  EXPECT_EQ(requests[1].body, "def");
  EXPECT_EQ(requests[2].path, "/c");
}

TEST(HikoonSimTls, ServesHttpsVerifiedByTheTestAuthority) {
  const auto& certs = test::test_certs();
  HikoonSim sim(
      {.cert_file = path_to_utf8(certs.server_cert), .key_file = path_to_utf8(certs.server_key)});
  EXPECT_EQ(sim.base_url(), "https://127.0.0.1:" + std::to_string(sim.port()));

  // The last argument is the name the server's certificate is checked against, so the certificate
  // has to cover both the IP address and the storage host name.
  SimClient by_ip(sim.port(), path_to_utf8(certs.ca_cert), "127.0.0.1");
  EXPECT_THAT(by_ip.send("GET", "/legal/index", kLoginHeaders).body, HasSubstr(DEMO_CSRF_TOKEN));
  SimClient storage(sim.port(), path_to_utf8(certs.ca_cert),
                    "legal-1305250541.cos.ap-shanghai.localhost");
  EXPECT_EQ(storage.send("GET", "/missing").status, 404);

  // The check has two halves, tested one at a time: first the right name with another authority,
  // then the right authority with a name the certificate does not cover. Both fail while the
  // client is being constructed, before any request.
  EXPECT_THROW(SimClient(sim.port(), path_to_utf8(certs.other_ca_cert), "127.0.0.1"),
               boost::system::system_error);
  EXPECT_THROW(SimClient(sim.port(), path_to_utf8(certs.ca_cert), "example.com"),
               boost::system::system_error);
}

// The listener that asks for a client certificate (the TLS failure table's last case) does ask,
// and goes on without one.
TEST(HikoonSimTls, AsksForAClientCertificateOnlyWhenTold) {
  const auto& certs = test::test_certs();
  for (const bool request_client_cert : {false, true}) {
    HikoonSim sim({.cert_file = path_to_utf8(certs.server_cert),
                   .key_file = path_to_utf8(certs.server_key),
                   .request_client_cert = request_client_cert});
    boost::asio::io_context io;
    boost::asio::ssl::context context(boost::asio::ssl::context::tls_client);
    // Static because OpenSSL takes a plain function pointer here, and a lambda that captures a
    // local can't become one. It keeps its value between rounds, so it is reset for each.
    static bool asked = false;
    asked = false;
    SSL_CTX_set_client_cert_cb(context.native_handle(), [](SSL*, X509**, EVP_PKEY**) {
      asked = true;
      // Returning 0 tells OpenSSL to carry on without a certificate. The handshake below throws if
      // the server insists on one.
      return 0;  // no certificate to give
    });
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(io, context);
    stream.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), sim.port()});
    stream.handshake(boost::asio::ssl::stream_base::client);
    EXPECT_EQ(asked, request_client_cert);
  }
}

TEST(HikoonSimTls, AcceptsTheProductHttpClient) {
  const auto& certs = test::test_certs();
  HikoonSim sim(
      {.cert_file = path_to_utf8(certs.server_cert), .key_file = path_to_utf8(certs.server_key)});
  // Called before the first client is made.
  http_global_init();
  auto trusting = make_http_client({.ca_file = path_to_utf8(certs.ca_cert)});
  HttpRequest request;
  request.url = sim.url("/legal/index");
  request.headers = {kLoginHeaders.begin(), kLoginHeaders.end()};
  // The same request object serves both clients, so the authority file is the one difference
  // between the page and the error.
  const HttpResponse page = trusting->perform(request);
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr(DEMO_CSRF_TOKEN));

  auto other = make_http_client({.ca_file = path_to_utf8(certs.other_ca_cert)});
  // A failed certificate check is thrown as a transport error; it does not come back as a response
  // with a status.
  EXPECT_THROW(other->perform(request), TransportError);
}

}  // namespace
}  // namespace norta::sim
