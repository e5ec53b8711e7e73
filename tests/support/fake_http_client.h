// A scripted stand-in for the outbound HTTP clients of one operation, plugged in through the
// client factory seam where a socket adds nothing to the test.
//
//   test::FakeHttp hikoon;  // already answers GET "/legal/index" with a csrf-token login page
//   hikoon.on("GET", "/legal/new-issue/list", test::FakeHttp::json(R"({"code": 0})"));
//   test::ScopedCookieFile cookie("a=b");
//   HikoonSession session = api_session(hikoon.settings(), hikoon.factory());
//   ...
//   ASSERT_EQ(hikoon.requests_to("/legal/new-issue/list").size(), 1u);
//   EXPECT_EQ(test::query_of(hikoon.requests().back().url)[0].second, "manage");
//
// Requests are matched by method and URL path (any host, query left out). A request that no
// handler takes goes to the fallback, which answers 404 with an empty body unless replaced. A
// handler may throw, a TransportError for instance, to stand for a failed transfer. Like the real
// client, a header name or value holding CR, LF or NUL throws std::invalid_argument before
// anything is recorded.
//
// Every request is recorded, in order, as it was performed; a body streamed from a file is read
// into `body` (the file range must exist when the request is made).
//
// Threads and lifetime: every client the factory makes shares this fake's state, which the
// clients co-own, so they may outlive the FakeHttp. All members may be called from any thread.
// Handlers run on the requesting client's thread, outside the fake's lock, and may run at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/settings.h"
#include "platform/http_client.h"

namespace norta::test {

class FakeHttp {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  static constexpr std::string_view BASE_URL = "http://hikoon.test";
  static constexpr std::string_view CSRF_TOKEN = "fake-csrf-token";

  FakeHttp();
  FakeHttp(const FakeHttp&) = delete;
  FakeHttp& operator=(const FakeHttp&) = delete;

  // Answers `method` requests to `path` with `handler`, replacing an earlier one for the pair.
  void on(std::string_view method, std::string_view path, Handler handler);
  // Answers them with `response` every time.
  void on(std::string_view method, std::string_view path, HttpResponse response);
  // Answers every request that no handler takes.
  void set_fallback(Handler handler);

  // Every request performed so far, in order.
  std::vector<HttpRequest> requests() const;
  // Those whose URL path is `path`.
  std::vector<HttpRequest> requests_to(std::string_view path) const;

  // Makes clients that answer from this fake.
  HttpClientFactory factory() const;
  // Settings whose base address is BASE_URL; everything else as default-constructed.
  Settings settings() const;

  // A 200 (or `status`) answer with "Content-Type: application/json" and `body`.
  static HttpResponse json(std::string body, int status = 200);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The path of `url` ("/" when it has none), without query or fragment.
std::string path_of(std::string_view url);

// The query pairs of `url`, in order, form-decoded.
std::vector<std::pair<std::string, std::string>> query_of(std::string_view url);

}  // namespace norta::test
