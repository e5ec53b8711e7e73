/*
 * Checks the bytes of HTTP answers: JSON ones from respond, HTML ones from layer_answer, and the
 * date text from http_date. Tests that compare a whole head pass in FIXED_TIME, so the Date header
 * is known, and mask the Beast version, which depends on the build. The others leave the time out
 * and look at one header or the start of the status line. Header order is part of the exact
 * comparisons, so moving a header breaks them.
 */
#include "service/wire.h"

#include <chrono>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "service/fake_request.h"
#include "service/origins.h"

namespace norta {
namespace {

using test::FakeRequest;

// Sun, 06 Nov 1994 08:49:37 GMT
const auto FIXED_TIME = std::chrono::system_clock::from_time_t(784111777);
using test::WEB_ORIGINS;

// The answer with the Beast version in its Server header (whichever Boost the build has) as "N".
std::string any_beast_version(const std::string& answer) {
  // The pattern takes in the line breaks on both sides and wants a number without a leading zero.
  // If the header is missing or shaped differently, the text comes back unchanged and the caller's
  // exact comparison fails.
  static const std::regex VERSION(
      R"(\r\nServer: NortaHikoonConnector/3 Boost\.Beast/[1-9][0-9]*\r\n)");
  // Replacing the first match alone leaves a repeated Server header visible as a mismatch.
  return std::regex_replace(answer, VERSION, "\r\nServer: NortaHikoonConnector/3 Boost.Beast/N\r\n",
                            std::regex_constants::format_first_only);
}

TEST(Respond, WritesThePreflightAnswerExactly) {
  FakeRequest options("OPTIONS", "/drafts",
                      {{"Host", "127.0.0.1:8765"},
                       {"Origin", "https://www.norta.example"},
                       {"Access-Control-Request-Method", "POST"},
                       {"Access-Control-Request-Headers", "content-type, x-foo"}});
  // A 204 carries no body, so this object must not reach the wire: the expected answer stops at
  // the blank line with Content-Length 0.
  Json ignored = Json::object();
  ignored["ok"] = true;
  // The origin is echoed together with "Vary: Origin", which keeps caches from serving one
  // origin's answer to another. The requested header names are echoed as sent, in place of the
  // default Content-Type.
  EXPECT_EQ(any_beast_version(respond(options.request, WEB_ORIGINS, 204, ignored, {}, FIXED_TIME)),
            "HTTP/1.1 204 No Content\r\n"
            "Server: NortaHikoonConnector/3 Boost.Beast/N\r\n"
            "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
            "Content-Type: application/json; charset=utf-8\r\n"
            "Access-Control-Allow-Origin: https://www.norta.example\r\n"
            "Vary: Origin\r\n"
            "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
            "Access-Control-Allow-Headers: content-type, x-foo\r\n"
            "Access-Control-Max-Age: 600\r\n"
            "Access-Control-Allow-Private-Network: true\r\n"
            "Private-Network-Access-ID: 4E:6F:72:74:61:01\r\n"
            "Private-Network-Access-Name: norta-hikoon-connector\r\n"
            "Content-Length: 0\r\n"
            "\r\n");
}

TEST(Respond, WritesAJsonAnswerExactlyWithoutAllowOriginForOtherOrigins) {
  FakeRequest get("GET", "/", {{"Origin", "https://evil.example"}});
  Json body = Json::object();
  body["ok"] = false;
  body["message"] = "歌名\"缺失\"";
  // Written by hand to fix the JSON format: a space after ':' and ',', members in insertion order
  // ("ok" before "message"), escaped quotes, and Chinese text left as UTF-8.
  const std::string payload = "{\"ok\": false, \"message\": \"歌名\\\"缺失\\\"\"}";
  // Content-Length counts bytes, not characters: the four Chinese characters take three bytes
  // each, so this payload of 36 characters is 44 bytes long.
  EXPECT_EQ(any_beast_version(respond(get.request, WEB_ORIGINS, 404, body, {}, FIXED_TIME)),
            "HTTP/1.1 404 Not Found\r\n"
            "Server: NortaHikoonConnector/3 Boost.Beast/N\r\n"
            "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
            "Content-Type: application/json; charset=utf-8\r\n"
            "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
            "Access-Control-Allow-Headers: Content-Type\r\n"
            "Access-Control-Max-Age: 600\r\n"
            "Access-Control-Allow-Private-Network: true\r\n"
            "Private-Network-Access-ID: 4E:6F:72:74:61:01\r\n"
            "Private-Network-Access-Name: norta-hikoon-connector\r\n"
            "Content-Length: " +
                std::to_string(payload.size()) + "\r\n\r\n" + payload);
}

TEST(Respond, FallsBackToContentTypeWhenRequestedHeadersAreBlank) {
  // A header that is present but blank must act like an absent one. Echoing it would allow no
  // header by name, and a browser would then refuse a cross-origin request with a JSON
  // Content-Type.
  for (const std::string value : {"", "   ", "\t"}) {
    FakeRequest options("OPTIONS", "/", {{"Access-Control-Request-Headers", value}});
    const std::string answer = respond(options.request, WEB_ORIGINS, 204, Json::object());
    EXPECT_NE(answer.find("\r\nAccess-Control-Allow-Headers: Content-Type\r\n"), std::string::npos)
        << "'" << value << "'";
  }
}

TEST(Respond, ComparesOriginsExactly) {
  // Variants in letter case, trailing slash and scheme, plus "null", which browsers send for
  // opaque origins. A refused origin gets neither the allow header nor Vary.
  for (const std::string origin :
       {"https://NORTA.example", "https://norta.example/", "http://norta.example", "null"}) {
    FakeRequest get("GET", "/", {{"Origin", origin}});
    const std::string answer = respond(get.request, WEB_ORIGINS, 200, Json::object());
    EXPECT_EQ(answer.find("Access-Control-Allow-Origin"), std::string::npos) << origin;
    EXPECT_EQ(answer.find("Vary"), std::string::npos) << origin;
  }
}

TEST(Respond, UsesAnEmptyReasonForUnregisteredCodes) {
  FakeRequest get("GET", "/");
  // The space after the code stays when the reason is empty, because the HTTP/1.1 status line
  // requires it there.
  EXPECT_TRUE(
      respond(get.request, WEB_ORIGINS, 470, Json::object()).starts_with("HTTP/1.1 470 \r\n"));
  EXPECT_TRUE(
      respond(get.request, WEB_ORIGINS, 599, Json::object()).starts_with("HTTP/1.1 599 \r\n"));
  EXPECT_TRUE(respond(get.request, WEB_ORIGINS, 413, Json::object())
                  .starts_with("HTTP/1.1 413 Content Too Large\r\n"));
}

TEST(LayerAnswer, IsShortHtmlThatClosesWithoutCrossOriginHeaders) {
  const std::string answer = layer_answer(501, FIXED_TIME);
  // Adding 4 keeps the blank line in the head. The body's measured size then goes into the
  // expected Content-Length, so the HTML wording can change without breaking the comparison.
  const std::size_t end = answer.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  const std::string head = answer.substr(0, end + 4);
  const std::string body = answer.substr(end + 4);
  EXPECT_EQ(any_beast_version(head),
            "HTTP/1.1 501 Not Implemented\r\n"
            "Server: NortaHikoonConnector/3 Boost.Beast/N\r\n"
            "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
            "Connection: close\r\n"
            "Content-Type: text/html; charset=utf-8\r\n"
            "Content-Length: " +
                std::to_string(body.size()) + "\r\n\r\n");
  EXPECT_NE(body.find("501 Not Implemented"), std::string::npos);
}

TEST(HttpDate, IsInGmtWithEnglishNames) {
  // The two times sit on year boundaries: formatting in a zone west of GMT would turn the first
  // into 1969, and one east of it would turn the second into 2027.
  EXPECT_EQ(http_date(std::chrono::system_clock::from_time_t(0)), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(http_date(std::chrono::system_clock::from_time_t(1798761599)),
            "Thu, 31 Dec 2026 23:59:59 GMT");
}

}  // namespace
}  // namespace norta
