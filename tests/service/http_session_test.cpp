/*
 * Runs the connection loop over in-memory Beast streams and checks what the client receives and
 * what the handler was given. The request bytes lie in the server stream before the loop starts,
 * the client stream collects the answers, and closing the remote side makes the input end, so that
 * serve_connection returns instead of waiting for more. Many tests put a second request right
 * behind the first: whether it is served tells if the connection was kept open. The sweep near the
 * end replays an input with the failure at one operation after another and compares each run with
 * an undisturbed one.
 */
#include "service/http_session.h"

#include <stdexcept>

#include <gtest/gtest.h>
#include <boost/beast/_experimental/test/fail_count.hpp>
#include <boost/beast/_experimental/test/stream.hpp>

#include "service/origins.h"

namespace norta {
namespace {

using test::WEB_ORIGINS;

struct Served {
  std::string output;             // everything written to the client
  std::vector<std::string> seen;  // "METHOD target body" of each request the handler got
};

// How the handler treats the body.
enum class BodyUse { kReadAll, kIgnore, kRefuse413, kThrow };

// Serves `input` (then end of stream) on a test stream.
Served serve(std::string_view input, BodyUse use = BodyUse::kReadAll, std::size_t read_size = 0,
             const SessionOptions& options = {}, IdleMark* idle = nullptr) {
  // Declared before the streams that refer to it, so that it is destroyed after them.
  boost::asio::io_context io_context;
  boost::beast::test::stream server(io_context,
                                    boost::beast::string_view(input.data(), input.size()));
  boost::beast::test::stream client(io_context);
  server.connect(client);
  // Once the buffered bytes are used up, a read now reports end of stream rather than waiting for
  // a client that will send nothing more.
  server.close_remote();
  // Caps the bytes one read delivers, so that heads and bodies arrive in pieces; 0 leaves the
  // stream's own setting.
  if (read_size > 0) server.read_size(read_size);
  Served served;
  const RequestHandler handler = [&](const Request& request) -> Response {
    std::string body;
    if (use == BodyUse::kReadAll) {
      char block[1 << 16];
      // A count of 0 is the reader's sign for the end of the body. Reading up to it is what allows
      // the connection to go on to the next request.
      while (const std::size_t count = request.body->read_some(block, sizeof block)) {
        body.append(block, count);
      }
    }
    // Recorded before the throw and the refusal, so those requests count as seen too. The blank
    // before the body is written even when the body is empty: an unread GET /a is recorded as "GET
    // /a ".
    served.seen.push_back(request.method + " " + request.target + " " + body);
    if (use == BodyUse::kThrow) throw std::runtime_error("outside the route's work");
    if (use == BodyUse::kRefuse413) return {413, Json::object()};
    return {200, Json::object()};
  };
  serve_connection(server, io_context, handler, WEB_ORIGINS, options, idle);
  // str() gives a view into the client's buffer, so the text is copied out before the stream goes
  // away.
  served.output = std::string(client.str());
  return served;
}

std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  // Moves on by one character after a hit, so overlapping occurrences count as well: "aa" is found
  // twice in "aaa".
  for (std::size_t at = text.find(part); at != std::string_view::npos;
       at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// Another request waits behind the first in each case, so a count of 1 shows that the loop left it
// alone. Without the option the keep-alive case would be answered twice, as the test of versions
// and Connection headers shows.
TEST(HttpSession, ServesASingleRequestWhenToldToWhetherOrNotItHasABody) {
  struct Case {
    std::string_view name;
    std::string first;
  };
  const Case cases[] = {
      {"no body", "GET /a HTTP/1.1\r\n\r\n"},
      {"a body left unread", "POST /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"},
      {"keep-alive asked for", "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"},
  };
  for (const auto& c : cases) {
    const Served served =
        serve(c.first + "GET /b HTTP/1.1\r\n\r\n", BodyUse::kIgnore, 0, {.single_request = true});
    EXPECT_EQ(served.seen.size(), 1u) << c.name;
    EXPECT_EQ(count_of(served.output, "HTTP/1.1 200 OK\r\n"), 1u) << c.name;
  }
}

TEST(HttpSession, EndsAtOnceWhenTheServerTookTheIdleConnectionBack) {
  IdleMark taken;
  // Takes the mark before the loop starts, so the request already waiting in the stream must be
  // neither handled nor answered.
  ASSERT_TRUE(taken.take_back());
  const Served ended = serve("GET /a HTTP/1.1\r\n\r\n", BodyUse::kReadAll, 0, {}, &taken);
  EXPECT_TRUE(ended.seen.empty());
  EXPECT_EQ(ended.output, "");

  // Once a request is under way the connection is no longer idle, and cannot be taken.
  IdleMark served_mark;
  const Served served = serve("GET /a HTTP/1.1\r\n\r\n", BodyUse::kReadAll, 0, {}, &served_mark);
  EXPECT_EQ(served.seen.size(), 1u);
  // Asked after serve has returned: the mark does not go back to idle even when the connection has
  // ended.
  EXPECT_FALSE(served_mark.take_back());
}

TEST(HttpSession, KeepsConnectionsOpenByVersionAndConnectionHeader) {
  struct Case {
    std::string_view name;
    std::string first;
    // 2 when the request behind the first is served as well, 1 when the connection closes after
    // the first.
    std::size_t answers;
  };
  const Case cases[] = {
      {"1.1 without Connection", "GET /a HTTP/1.1\r\nHost: h\r\n\r\n", 2},
      {"1.1 with close", "GET /a HTTP/1.1\r\nConnection: close\r\n\r\n", 1},
      {"1.0 without Connection", "GET /a HTTP/1.0\r\n\r\n", 1},
      {"1.0 with keep-alive", "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 2},
  };
  for (const auto& c : cases) {
    const Served served = serve(c.first + "GET /b HTTP/1.1\r\n\r\n");
    EXPECT_EQ(served.seen.size(), c.answers) << c.name;
    EXPECT_EQ(count_of(served.output, "HTTP/1.1 200 OK\r\n"), c.answers) << c.name;
    // The answers carry no Connection header, whether the connection stays open or closes.
    EXPECT_EQ(served.output.find("Connection"), std::string::npos) << c.name;
  }
}

// The handler is not called for any of these: the client gets one HTML answer, without the headers
// that cross-origin pages look for, and the request sent right behind stays unserved.
TEST(HttpSession, AnswersWhatItCannotAcceptItselfAndCloses) {
  // The same 70000 filler characters are expected to give 414 in the request line and 431 in a
  // header line.
  const std::string long_line = "GET /" + std::string(70000, 'a') + " HTTP/1.1\r\n\r\n";
  const std::string long_header =
      "GET / HTTP/1.1\r\nX-Long: " + std::string(70000, 'b') + "\r\n\r\n";
  std::string many_headers = "GET / HTTP/1.1\r\n";
  // Short lines, so that it is their number, 101, that gets refused and not the length of one of
  // them.
  for (int i = 0; i < 101; ++i) many_headers += "X-H" + std::to_string(i) + ": v\r\n";
  many_headers += "\r\n";
  struct Case {
    std::string_view name;
    std::string request;
    std::string_view status_line;
  };
  // Rows with two faults fix the order of the checks: a malformed field line wins over an
  // unreadable Content-Length and gives 400, and chunked coding wins over it too and gives 411.
  // Methods are matched by case, so "get" is as unknown as PUT. Versions 2.0 and 10.0 get 505,
  // while 1.2, with the major number that is served, gets 400. An unreadable length alone would go
  // to the route, but beside an X-Norta-Hidden field it is answered with 400.
  const Case cases[] = {
      {"HEAD", "HEAD / HTTP/1.1\r\n\r\n", "HTTP/1.1 501 Not Implemented\r\n"},
      {"PUT", "PUT / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 501 Not Implemented\r\n"},
      {"lower-case get", "get / HTTP/1.1\r\n\r\n", "HTTP/1.1 501 Not Implemented\r\n"},
      {"over-long request line", long_line, "HTTP/1.1 414 URI Too Long\r\n"},
      {"over-long header line", long_header, "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"too many header lines", many_headers, "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"version 2", "GET / HTTP/2.0\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported\r\n"},
      {"version 10", "GET / HTTP/10.0\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported\r\n"},
      {"version 1.2", "GET / HTTP/1.2\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"garbled version", "GET / HTTQ/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"no version", "GET /\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"not a request", "HELLO\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"bad field after a refused Content-Length",
       "POST / HTTP/1.1\r\nContent-Length: abc\r\nHost x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"refused Content-Length beside the layer's stand-in name",
       "POST / HTTP/1.1\r\nX-Norta-Hidden: 1\r\nContent-Length: abc\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"chunked body with a refused Content-Length",
       "POST / HTTP/1.1\r\nContent-Length: abc\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 411 Length Required\r\n"},
      {"chunked body", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 411 Length Required\r\n"},
      {"other coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 501 Not Implemented\r\n"},
  };
  for (const auto& c : cases) {
    const Served served = serve(c.request + "GET /next HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(served.output.starts_with(c.status_line)) << c.name << ": " << served.output;
    EXPECT_TRUE(served.seen.empty()) << c.name;
    EXPECT_EQ(count_of(served.output, "HTTP/1.1 "), 1u) << c.name;
    EXPECT_EQ(served.output.find("Access-Control"), std::string::npos) << c.name;
    EXPECT_EQ(served.output.find("Private-Network"), std::string::npos) << c.name;
    EXPECT_NE(served.output.find("Content-Type: text/html"), std::string::npos) << c.name;
  }
}

// The handler answers 400 in JSON itself, which tells its answer from the HTML refusals that the
// layer writes without asking it.
TEST(HttpSession, HandsAContentLengthBeastRefusesToTheRouteAndClosesAfterTheAnswer) {
  struct Case {
    std::string_view name;
    std::string header;  // between the request line and the blank line
    std::string body;
    std::vector<Header> headers;  // what the route sees
    std::string read;             // what the route reads of the body
  };
  // Lengths are read more leniently than Beast reads them: " +5 " gives five bytes, and the
  // Arabic-Indic digit three (D9 A3) gives "abc" out of "abcdef". Of the values 2 and 3 the first
  // counts, so "xy" is read. The second length field is expected right behind the first, ahead of
  // X-B, and the folded X-C line comes out joined by one blank.
  const Case cases[] = {
      {"not a number", "Content-Length: abc\r\n", "", {{"Content-Length", "abc"}}, ""},
      {"negative",
       "Origin: o\r\ncontent-length: -5\r\n",
       "hello",
       {{"Origin", "o"}, {"content-length", "-5"}},
       ""},
      {"integer text Beast does not take",
       "Content-Length:  +5 \r\nX-A: 1\r\n",
       "hello",
       {{"Content-Length", "+5"}, {"X-A", "1"}},
       "hello"},
      {"other script digits",
       "Content-Length: \xd9\xa3\r\n",
       "abcdef",
       {{"Content-Length", "\xd9\xa3"}},
       "abc"},
      {"two different values, the first one counts",
       "X-A: 1\r\nContent-Length: 2\r\nX-B: 2\r\nCONTENT-LENGTH: 3\r\nX-C: folded\r\n  on\r\n",
       "xyz",
       {{"X-A", "1"},
        {"Content-Length", "2"},
        {"CONTENT-LENGTH", "3"},
        {"X-B", "2"},
        {"X-C", "folded on"}},
       "xy"},
  };
  for (const auto& c : cases) {
    boost::asio::io_context io_context;
    const std::string input =
        "POST /p?q HTTP/1.1\r\n" + c.header + "\r\n" + c.body + "GET /next HTTP/1.1\r\n\r\n";
    boost::beast::test::stream server(io_context, input);
    boost::beast::test::stream client(io_context);
    server.connect(client);
    server.close_remote();
    std::vector<Request> seen;
    std::string read;
    serve_connection(
        server, io_context,
        [&](const Request& request) {
          // The copy also holds the body pointer; the checks after the loop look just at the
          // method, the target and the headers.
          seen.push_back(request);
          // An empty `read` skips the reading altogether, so for "abc" and -5 the headers and the
          // answer are what is checked.
          if (request.method == "POST" && !c.read.empty()) {
            char block[64];
            while (const std::size_t count = request.body->read_some(block, sizeof block)) {
              read.append(block, count);
            }
          }
          return Response{400, Json::object()};
        },
        WEB_ORIGINS, SessionOptions{});
    ASSERT_EQ(seen.size(), 1u) << c.name;  // the connection closed after the answer
    EXPECT_EQ(seen[0].method, "POST") << c.name;
    EXPECT_EQ(seen[0].target, "/p?q") << c.name;
    // Sizes first, because the loop below uses one index for both lists.
    ASSERT_EQ(seen[0].headers.size(), c.headers.size()) << c.name;
    for (std::size_t i = 0; i < c.headers.size(); ++i) {
      EXPECT_EQ(seen[0].headers[i].name, c.headers[i].name) << c.name;
      EXPECT_EQ(seen[0].headers[i].value, c.headers[i].value) << c.name;
    }
    EXPECT_EQ(read, c.read) << c.name;
    const std::string output(client.str());
    EXPECT_TRUE(output.starts_with("HTTP/1.1 400 Bad Request\r\n")) << c.name;
    EXPECT_NE(output.find("Content-Type: application/json"), std::string::npos) << c.name;
    EXPECT_EQ(count_of(output, "HTTP/1.1 "), 1u) << c.name;
  }
}

TEST(HttpSession, InvitesTheBodyOnlyWhenTheRouteReadsIt) {
  const std::string post =
      "POST /up HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello";
  // The 100 goes out when the handler starts to read, so it stands before the final answer in the
  // output.
  const Served read = serve(post);
  EXPECT_TRUE(read.output.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"))
      << read.output;
  ASSERT_EQ(read.seen.size(), 1u);
  EXPECT_EQ(read.seen[0], "POST /up hello");

  // This handler answers without touching the body, so the client must not be told to send it.
  const Served refused = serve(post + "GET /next HTTP/1.1\r\n\r\n", BodyUse::kRefuse413);
  EXPECT_TRUE(refused.output.starts_with("HTTP/1.1 413 Content Too Large\r\n")) << refused.output;
  EXPECT_EQ(refused.output.find("100 Continue"), std::string::npos);
  EXPECT_EQ(refused.seen.size(), 1u);  // closed after the refusal: the body was left unread

  // The same header from an HTTP/1.0 client brings no 100, although the body is read.
  const Served old_client =
      serve("POST /up HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_TRUE(old_client.output.starts_with("HTTP/1.1 200 OK\r\n")) << old_client.output;
}

// A client that asked for the invitation, sent its body anyway and went away: the 100 cannot be
// written, yet the body that arrived is the route's.
TEST(HttpSession, ReadsABodyThatArrivedWholeWhenTheInvitationCannotBeWritten) {
  boost::asio::io_context io_context;
  const std::string_view input =
      "POST /up HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello";
  boost::beast::test::stream server(io_context,
                                    boost::beast::string_view(input.data(), input.size()));
  {
    boost::beast::test::stream client(io_context);
    server.connect(client);
  }  // gone: every write to it fails
  server.close_remote();
  std::string body;
  const RequestHandler handler = [&body](const Request& request) -> Response {
    char block[16];
    while (const std::size_t count = request.body->read_some(block, sizeof block)) {
      body.append(block, count);
    }
    // This answer cannot be delivered either; what counts is the body the handler got.
    return {202, Json::object()};
  };
  serve_connection(server, io_context, handler, WEB_ORIGINS, SessionOptions{});
  EXPECT_EQ(body, "hello");
}

TEST(HttpSession, ReadsExactlyTheDeclaredBodyThenServesTheNextRequest) {
  // 0 leaves the stream's read size alone, while 3 spreads each head and body over many reads.
  for (const std::size_t read_size : {std::size_t{0}, std::size_t{3}}) {
    // The second request follows the ten body bytes without a gap, so a byte too many or too few
    // taken for the first body would spoil its request line.
    const Served served = serve(
        "POST /a HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789POST /b HTTP/1.1\r\n"
        "Content-Length: 3\r\n\r\nxyz",
        BodyUse::kReadAll, read_size);
    EXPECT_EQ(served.seen, (std::vector<std::string>{"POST /a 0123456789", "POST /b xyz"}))
        << read_size;
  }
}

TEST(HttpSession, EndsTheBodyWhereTheClientClosedEarly) {
  // Declares 100 bytes and sends five: the reader ends the body with the stream and does not
  // throw, so the handler answers as usual.
  const Served served = serve("POST /a HTTP/1.1\r\nContent-Length: 100\r\n\r\nshort");
  EXPECT_EQ(served.seen, std::vector<std::string>{"POST /a short"});
  EXPECT_TRUE(served.output.starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST(HttpSession, ClosesAfterAnAnswerThatLeftTheBodyUnread) {
  // Going on after the unread body would mean parsing "bodyGET /b" as a request line, so closing
  // is the way to keep the two requests apart.
  const Served served = serve(
      "GET /a HTTP/1.1\r\nContent-Length: 4\r\n\r\nbodyGET /b HTTP/1.1\r\n\r\n", BodyUse::kIgnore);
  EXPECT_EQ(served.seen, std::vector<std::string>{"GET /a "});
  EXPECT_EQ(count_of(served.output, "HTTP/1.1 200 OK\r\n"), 1u);
}

TEST(HttpSession, EndsTheConnectionUnansweredWhenTheHandlerFails) {
  // The exception stays inside serve_connection: the client gets nothing, not even for the request
  // that raised it, and the second request is not reached.
  const Served served = serve("GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n", BodyUse::kThrow);
  EXPECT_EQ(served.seen.size(), 1u);
  EXPECT_EQ(served.output, "");
}

// The output of one connection with every "Date" line dropped, and what the handler saw.
struct SweepRun {
  std::string output;
  std::vector<std::string> seen;
};

// Serves `input` on a test stream whose `fail_at`-th read or write fails (none when nullopt).
// The handler reads the body as the routes do and answers a failed read with a 400.
SweepRun serve_failing(std::string_view input, std::size_t read_size,
                       std::optional<std::size_t> fail_at) {
  boost::asio::io_context io_context;
  boost::beast::test::fail_count failures(fail_at.value_or(0));
  const boost::beast::string_view bytes(input.data(), input.size());
  // The counter is handed to the stream just for a failing run; without it the stream works
  // undisturbed.
  auto server = fail_at ? boost::beast::test::stream(io_context, failures, bytes)
                        : boost::beast::test::stream(io_context, bytes);
  boost::beast::test::stream client(io_context);
  server.connect(client);
  server.close_remote();
  server.read_size(read_size);
  SweepRun run;
  const RequestHandler handler = [&](const Request& request) -> Response {
    std::string body;
    try {
      char block[4];
      // With four bytes a call, the 11-byte body of the sweep takes at least three calls, so a
      // failure can fall between two pieces of it.
      while (const std::size_t count = request.body->read_some(block, sizeof block)) {
        body.append(block, count);
      }
    } catch (const boost::system::system_error&) {
      // Recorded in words of its own, so that a run whose body read failed cannot pass for the
      // undisturbed run.
      run.seen.push_back(request.target + " failed");
      return {400, Json::object()};
    }
    run.seen.push_back(request.target + " " + body);
    return {200, Json::object()};
  };
  // Stream errors are for the connection loop to deal with; none may come out of it, wherever the
  // failure falls.
  EXPECT_NO_THROW(serve_connection(server, io_context, handler, WEB_ORIGINS, SessionOptions{}));
  const std::string output(client.str());
  // Copies the output line by line without the Date lines, whose value can differ between two
  // runs: "a\r\nDate: x\r\nb" becomes "a\r\nb". A last piece without a line end is treated as a
  // line, so an answer cut off halfway can still be compared.
  for (std::size_t start = 0; start < output.size();) {
    const std::size_t line_end = output.find("\r\n", start);
    const std::size_t end = line_end == std::string::npos ? output.size() : line_end + 2;
    if (!std::string_view(output).substr(start).starts_with("Date: ")) {
      run.output.append(output, start, end - start);
    }
    start = end;
  }
  return run;
}

TEST(HttpSession, EndsCleanlyWhereverAReadOrWriteFails) {
  struct Case {
    std::string_view name;
    std::string input;
    std::size_t read_size;
  };
  const Case cases[] = {
      {"keep-alive GET pair", "GET /a HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\n\r\n", 7},
      {"POST with 100-continue",
       "POST /up HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 11\r\n\r\nhello world"
       "GET /next HTTP/1.1\r\n\r\n",
       5},
      {"layer refusal", "HEAD / HTTP/1.1\r\nHost: h\r\n\r\nGET /next HTTP/1.1\r\n\r\n", 4},
      {"Content-Length left to the route", "POST /p HTTP/1.1\r\nContent-Length: +5\r\n\r\nhello",
       6},
  };
  for (const auto& c : cases) {
    // The undisturbed run is the measure for the failing ones, and its output must not be empty,
    // since then any prefix check would say nothing.
    const SweepRun whole = serve_failing(c.input, c.read_size, std::nullopt);
    ASSERT_FALSE(whole.output.empty()) << c.name;
    bool completed = false;
    std::size_t n = 0;
    // Moves the failure further on until it lies behind the last operation, when the run equals
    // the undisturbed one. The bound of 500 ends the sweep if that does not happen, and
    // `completed` then fails the test.
    for (; n < 500 && !completed; ++n) {
      const SweepRun run = serve_failing(c.input, c.read_size, n);
      // After the failure every operation fails, so the client sees a prefix of the answers,
      // never a different or partial-then-garbled one.
      EXPECT_TRUE(whole.output.starts_with(run.output)) << c.name << " failing at " << n;
      // A failure may keep requests from the handler, but it must not make it see more of them.
      EXPECT_LE(run.seen.size(), whole.seen.size()) << c.name << " failing at " << n;
      completed = run.output == whole.output && run.seen == whole.seen;
    }
    EXPECT_TRUE(completed) << c.name;
    EXPECT_GT(n, 3u) << c.name;  // the sweep went through several failure points
  }
}

TEST(HttpSession, PassesTheRequestAsReceived) {
  boost::asio::io_context io_context;
  boost::beast::test::stream server(io_context,
                                    "POST http://127.0.0.1:8765//x;y?q=1 HTTP/1.1\r\nhost: "
                                    "127.0.0.1\r\nX-A: 1\r\nX-a: 2\r\n\r\n");
  boost::beast::test::stream client(io_context);
  server.connect(client);
  server.close_remote();
  Request seen;
  serve_connection(
      server, io_context,
      [&](const Request& request) {
        seen = request;
        return Response{};
      },
      WEB_ORIGINS, SessionOptions{});
  EXPECT_EQ(seen.method, "POST");
  // The absolute form, the double slash and the semicolon all stay as sent; taking the target
  // apart is left to the code behind the handler.
  EXPECT_EQ(seen.target, "http://127.0.0.1:8765//x;y?q=1");
  // Beast's way of counting, ten times the major number plus the minor: HTTP/1.1 is 11.
  EXPECT_EQ(seen.version, 11u);
  // X-A and X-a stay two headers in the order sent, with their own spelling, although header names
  // are compared without regard to case.
  ASSERT_EQ(seen.headers.size(), 3u);
  EXPECT_EQ(seen.headers[0].name, "host");
  EXPECT_EQ(seen.headers[2].name, "X-a");
  EXPECT_EQ(seen.headers[2].value, "2");
}

}  // namespace
}  // namespace norta
