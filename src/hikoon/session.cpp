#include "hikoon/session.h"

#include <stdexcept>

#include <algorithm>

#include "common/errors.h"
#include "common/text.h"
#include "hikoon/cookie_store.h"

namespace norta {
namespace {

constexpr const char* USER_AGENT = "Mozilla/5.0";
constexpr std::chrono::milliseconds LOGIN_PAGE_TIMEOUT{30000};

}  // namespace

std::optional<std::string> find_csrf_token(std::string_view page) {
  // The same as the first match of <meta name="csrf-token" content="([^"]+)">, without a regex
  // engine that recurses once per character of a long run.
  static constexpr std::string_view prefix = R"(<meta name="csrf-token" content=")";
  for (std::size_t at = page.find(prefix); at != std::string_view::npos;
       at = page.find(prefix, at + 1)) {
    const std::size_t start = at + prefix.size();
    const std::size_t quote = page.find('"', start);
    if (quote == std::string_view::npos) return std::nullopt;
    if (quote > start && quote + 1 < page.size() && page[quote + 1] == '>') {
      return std::string(page.substr(start, quote - start));
    }
  }
  return std::nullopt;
}

std::unique_ptr<HttpClient> HikoonSession::new_client() const {
  HttpClientOptions options;
  options.ca_file = settings.ca_file;
  return client_factory ? client_factory(options) : make_http_client(options);
}

HikoonSession api_session(const Settings& settings, const HttpClientFactory& client_factory) {
  const std::string cookie = read_cookie_file(cookie_file_path());

  HikoonSession session;
  session.base_url = settings.base_url;
  session.settings = settings;
  session.client_factory = client_factory;
  session.client = session.new_client();

  // The client refuses a cookie holding a line break before anything is sent, naming only the
  // header.
  HttpRequest request;
  request.url = settings.base_url + "/legal/index";
  request.headers = {{"Cookie", cookie}, {"User-Agent", USER_AGENT}};
  request.timeout = LOGIN_PAGE_TIMEOUT;
  request.total_timeout = HIKOON_DEADLINE_FACTOR * LOGIN_PAGE_TIMEOUT;
  HttpResponse page = session.client->perform(request);
  raise_for_status(page);
  std::optional<std::string> token = find_csrf_token(page.body);
  if (!token)
    throw std::runtime_error("无法取得 Hikoon CSRF 校验值；请重新登录后导出新的 Cookie。");

  session.headers = {
      {"Cookie", cookie},
      {"X-CSRF-TOKEN", std::move(*token)},
      {"Accept", "application/json"},
      {"Content-Type", "application/json"},
      {"Referer", settings.base_url + "/vue/index.html#/albums/create"},
      {"User-Agent", USER_AGENT},
  };
  return session;
}

HttpResponse HikoonSession::get(std::string_view path, const QueryPairs& query,
                                std::chrono::milliseconds timeout) {
  HttpRequest request;
  request.url = base_url + std::string(path);
  if (!query.empty()) {
    request.url += '?';
    request.url += encode_query(query);
  }
  request.headers = headers;
  request.timeout = timeout;
  request.total_timeout = HIKOON_DEADLINE_FACTOR * timeout;
  return client->perform(request);
}

HttpResponse HikoonSession::post_json(std::string_view path, std::string json_body,
                                      std::chrono::milliseconds timeout, Delivery delivery) {
  HttpRequest request;
  request.method = "POST";
  request.send_once = delivery == Delivery::kOnce;
  request.url = base_url + std::string(path);
  request.headers = headers;
  request.body = std::move(json_body);
  request.timeout = timeout;
  request.total_timeout = HIKOON_DEADLINE_FACTOR * timeout;
  return client->perform(request);
}

std::vector<std::string_view> HikoonSession::secrets() const {
  std::vector<std::string_view> found;
  for (const auto& [name, value] : headers) {
    if (name == "X-CSRF-TOKEN") found.emplace_back(value);
    if (name != "Cookie") continue;
    const std::string_view cookie = value;
    found.push_back(cookie);
    std::size_t start = 0;
    while (start <= cookie.size()) {
      const std::size_t end = std::min(cookie.find(';', start), cookie.size());
      const std::string_view pair = cookie.substr(start, end - start);
      if (const std::size_t equals = pair.find('='); equals != std::string_view::npos) {
        const std::string_view part = trim(pair.substr(equals + 1));
        if (part.size() >= SECRET_COOKIE_VALUE_BYTES) found.push_back(part);
      }
      start = end + 1;
    }
  }
  return found;
}

Json hikoon_json(const HttpResponse& response, std::string_view action) {
  try {
    return parse_json(response.body);
  } catch (const JsonTooDeep&) {
    throw ConnectorError(std::string(action), std::string(TOO_DEEP_ANSWER), response.status);
  } catch (const JsonTooLarge&) {
    throw ConnectorError(std::string(action), std::string(TOO_LARGE_ANSWER), response.status);
  } catch (const std::exception&) {
    throw ConnectorError(std::string(action),
                         "接口返回为空或非 JSON，请重新登录 Hikoon 后更新 Cookie", response.status);
  }
}

}  // namespace norta
