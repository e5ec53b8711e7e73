/*
 * Runs test::FakeHttp through one continuous sequence: two clients from one factory send requests,
 * a fallback replaces the default answer, an upload is refused for its header, and the shared
 * record is read back. The steps depend on each other, because the counts and indices at the end
 * cover everything sent before them.
 */
#include "support/fake_http_client.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "support/scoped_cookie_file.h"

namespace norta {
namespace {

HttpRequest request_to(std::string method, std::string url) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  return request;
}

TEST(FakeHttp, RoutesByMethodAndPathAndRecordsEveryRequestOfEveryClient) {
  test::FakeHttp fake;
  fake.on("POST", "/x", test::FakeHttp::json(R"({"ok": true})", 201));
  const HttpClientFactory factory = fake.factory();
  const auto first = factory(HttpClientOptions{});
  const auto second = factory(HttpClientOptions{});

  EXPECT_EQ(first->perform(request_to("POST", "http://h/x?a=1")).status, 201);
  // Only POST /x was registered, so this page with its token comes from the fake itself, whatever
  // the host.
  const HttpResponse page = second->perform(request_to("GET", "http://other/legal/index"));
  EXPECT_NE(page.body.find(R"(<meta name="csrf-token" content="fake-csrf-token">)"),
            std::string::npos);
  // The path has a route, but for POST only: the method is part of the match.
  const HttpResponse missing = second->perform(request_to("GET", "http://h/x"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.url, "http://h/x");

  fake.set_fallback([](const HttpRequest&) -> HttpResponse {
    throw TransportError(TransportError::Kind::kTimeout, "timed out");
  });
  EXPECT_THROW(first->perform(request_to("PUT", "http://h/y")), TransportError);

  test::TempDir folder;
  HttpRequest upload = request_to("PUT", "http://bucket/key");
  upload.file_body = FileRange{folder.write("f", "0123456789"), 2, 3};
  // The line feed makes the request invalid, and it is refused before it is recorded.
  upload.headers = {{"Cookie", "a\nb"}};
  EXPECT_THROW(first->perform(upload), std::invalid_argument);
  upload.headers = {{"Content-Type", "audio/wav"}};
  EXPECT_THROW(first->perform(upload), TransportError);

  const std::vector<HttpRequest> requests = fake.requests();
  // The five are POST /x, GET /legal/index, GET /x, PUT /y and the second upload. Requests whose
  // fallback throws are recorded too. The last body is "234", three bytes from offset 2 of the
  // file.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[4].body, "234");
  EXPECT_EQ(requests[4].headers, upload.headers);
  EXPECT_EQ(fake.requests_to("/x").size(), 2u);
  EXPECT_EQ(test::path_of("http://h"), "/");
  EXPECT_EQ(
      test::query_of("http://h/p?q=a+b%2Cc&e&=1#f"),
      (std::vector<std::pair<std::string, std::string>>{{"q", "a b,c"}, {"e", ""}, {"", "1"}}));
}

}  // namespace
}  // namespace norta
