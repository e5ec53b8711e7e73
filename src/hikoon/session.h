// An authenticated Hikoon session: an HTTP client session plus the standard header set, opened
// from the cookie file and the login page's csrf token. One per operation (a login probe, an
// artist search, one whole draft), used by one thread, dropped when the operation ends.
//
//   HikoonSession session = api_session(settings);
//   HttpResponse response = session.get("/legal/new-issue/list", {{"scene", "manage"}}, 15s);
//   Json answer = hikoon_json(response, "Hikoon /legal/new-issue/list");
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/settings.h"
#include "platform/http_client.h"

namespace norta {

// Every Hikoon call (the login page included) ends after this many times its time-out, however
// its answer trickles in: the time-out bounds each wait for data, so an answer that arrives a
// byte at a time, each just within it, would otherwise hold the operation (and a draft job with
// its request body) for as long as the peer likes. Twice, so that a slow but whole answer
// still gets through; the clients end a call within one more wait at most.
inline constexpr int HIKOON_DEADLINE_FACTOR = 2;

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

struct HikoonSession {
  std::string base_url;
  std::unique_ptr<HttpClient> client;
  // "Cookie", "X-CSRF-TOKEN", "Accept", "Content-Type", "Referer", "User-Agent".
  HttpHeaders headers;
  Settings settings;
  // Makes the further clients of this operation (the object storage's workers).
  HttpClientFactory client_factory;

  // A new client session with this operation's options (the CA file of the settings).
  std::unique_ptr<HttpClient> new_client() const;

  // GET base_url + path + "?" + encoded query, with the whole header set. `timeout` bounds each
  // wait for data, the whole call takes at most HIKOON_DEADLINE_FACTOR times as long.
  HttpResponse get(std::string_view path, const QueryPairs& query,
                   std::chrono::milliseconds timeout);
  // POST base_url + path with `json_body`, with the whole header set; time-outs as for get. kOnce
  // for a call that creates something on Hikoon: it goes on a fresh connection and is never
  // resent (HttpRequest::send_once).
  enum class Delivery { kMayRepeat, kOnce };
  HttpResponse post_json(std::string_view path, std::string json_body,
                         std::chrono::milliseconds timeout,
                         Delivery delivery = Delivery::kMayRepeat);

  // What no text of Hikoon's may carry on to the page or the window: the cookie, each of its
  // values of SECRET_COOKIE_VALUE_BYTES or more (a message may quote one alone) and the csrf
  // token. Views into `headers`.
  std::vector<std::string_view> secrets() const;
};

// Cookie values shorter than this ("1", "zh-CN") are no secret, and hiding them would garble
// every message that holds the same characters.
inline constexpr std::size_t SECRET_COOKIE_VALUE_BYTES = 8;

// Reads the cookie file, fetches the login page and takes its csrf token. Clients come from
// `client_factory` (make_http_client when empty).
HikoonSession api_session(const Settings& settings, const HttpClientFactory& client_factory = {});

// The token of the first `<meta name="csrf-token" content="…">` tag in a login page, written
// exactly so (case, attribute order, double quotes, no space or slash before ">"); nullopt when
// none.
std::optional<std::string> find_csrf_token(std::string_view page);

// The failure text for an answer nested deeper than MAX_JSON_DEPTH. Such an answer is JSON, so
// it is no sign of an expired login and does not get the re-login message.
inline constexpr std::string_view TOO_DEEP_ANSWER = "接口返回的 JSON 嵌套超过 256 层";

// The failure text for an answer longer than MAX_JSON_BYTES (16 MiB). Hikoon's largest answers (a
// draft's detail with its songs and credits, a page of drafts, an artist search) stay within a
// few hundred KiB, so the bound leaves them ample room while a runaway or hostile answer cannot
// grow a tree of several times its size in memory. Not the re-login message either.
inline constexpr std::string_view TOO_LARGE_ANSWER = "接口返回的 JSON 超过 16 MiB，无法读取";

// Parses a Hikoon answer. A body that is empty or not JSON raises ConnectorError with interface
// `action`, the fixed re-login message and the response's own HTTP status; a body nested deeper
// than MAX_JSON_DEPTH raises ConnectorError with `action`, TOO_DEEP_ANSWER and that status, and one
// longer than MAX_JSON_BYTES the same with TOO_LARGE_ANSWER.
Json hikoon_json(const HttpResponse& response, std::string_view action);

}  // namespace norta
