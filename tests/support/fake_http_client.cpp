#include "support/fake_http_client.h"

#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>

#include "common/percent_encoding.h"
#include "platform/files.h"

namespace norta::test {

struct FakeHttp::State {
  mutable std::mutex mutex;
  std::map<std::pair<std::string, std::string>, Handler, std::less<>> handlers;
  Handler fallback;
  std::vector<HttpRequest> log;

  class Client final : public HttpClient {
   public:
    explicit Client(std::shared_ptr<State> state) : state_(std::move(state)) {}
    HttpResponse perform(const HttpRequest& request) override { return state_->perform(request); }

   private:
    std::shared_ptr<State> state_;
  };

  HttpResponse perform(HttpRequest request) {
    for (const auto& [name, value] : request.headers) {
      if ((name + value).find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        throw std::invalid_argument("header " + name + " holds a line break or NUL");
      }
    }
    if (request.file_body) request.body = read_range(*request.file_body);

    Handler handler;
    {
      std::lock_guard lock(mutex);
      log.push_back(request);
      const auto it = handlers.find(std::pair(request.method, path_of(request.url)));
      handler = it != handlers.end() ? it->second : fallback;
    }
    HttpResponse response = handler(request);
    if (response.url.empty()) response.url = request.url;
    return response;
  }

  static std::string read_range(const FileRange& range) {
    std::ifstream in(range.path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(range.offset));
    std::string bytes(range.length, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!in) throw std::runtime_error("fake HTTP client cannot read " + path_to_utf8(range.path));
    return bytes;
  }
};

FakeHttp::FakeHttp() : state_(std::make_shared<State>()) {
  state_->fallback = [](const HttpRequest&) {
    HttpResponse not_found;
    not_found.status = 404;
    return not_found;
  };
  HttpResponse page;
  page.status = 200;
  page.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  page.body = "<html><head><meta name=\"csrf-token\" content=\"" + std::string(CSRF_TOKEN) +
              "\"></head><body></body></html>";
  on("GET", "/legal/index", std::move(page));
}

void FakeHttp::on(std::string_view method, std::string_view path, Handler handler) {
  std::lock_guard lock(state_->mutex);
  state_->handlers[std::pair(std::string(method), std::string(path))] = std::move(handler);
}

void FakeHttp::on(std::string_view method, std::string_view path, HttpResponse response) {
  on(method, path, [response = std::move(response)](const HttpRequest&) { return response; });
}

void FakeHttp::set_fallback(Handler handler) {
  std::lock_guard lock(state_->mutex);
  state_->fallback = std::move(handler);
}

std::vector<HttpRequest> FakeHttp::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->log;
}

std::vector<HttpRequest> FakeHttp::requests_to(std::string_view path) const {
  std::vector<HttpRequest> matching;
  for (HttpRequest& request : requests()) {
    if (path_of(request.url) == path) matching.push_back(std::move(request));
  }
  return matching;
}

HttpClientFactory FakeHttp::factory() const {
  return [state = state_](const HttpClientOptions&) -> std::unique_ptr<HttpClient> {
    return std::make_unique<State::Client>(state);
  };
}

Settings FakeHttp::settings() const {
  Settings settings;
  settings.base_url = std::string(BASE_URL);
  return settings;
}

HttpResponse FakeHttp::json(std::string body, int status) {
  HttpResponse response;
  response.status = status;
  response.headers = {{"Content-Type", "application/json"}};
  response.body = std::move(body);
  return response;
}

std::string path_of(std::string_view url) {
  const std::size_t scheme = url.find("://");
  const std::size_t start = url.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
  if (start == std::string_view::npos) return "/";
  const std::size_t end = url.find_first_of("?#", start);
  return std::string(url.substr(start, end == std::string_view::npos ? url.npos : end - start));
}

std::vector<std::pair<std::string, std::string>> query_of(std::string_view url) {
  std::vector<std::pair<std::string, std::string>> pairs;
  const std::size_t question = url.find('?');
  if (question == std::string_view::npos) return pairs;
  std::string_view query = url.substr(question + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    const std::size_t equals = item.find('=');
    pairs.emplace_back(
        form_decode_bytes(item.substr(0, equals)),
        equals == std::string_view::npos ? "" : form_decode_bytes(item.substr(equals + 1)));
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
  }
  return pairs;
}

}  // namespace norta::test
