// Request accessors and the answer helpers shared by the route modules.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <random>
#include <string>

#include "common/ascii.h"
#include "common/percent_encoding.h"
#include "platform/hashing.h"
#include "sim/routes.h"

namespace norta::sim {
namespace {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

std::optional<std::string> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (equals_ignoring_ascii_case(key, name)) return value;
  }
  return std::nullopt;
}

}  // namespace

std::optional<long> positive_number(const std::string& text) {
  long value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || ptr != end || value <= 0) return std::nullopt;
  return value;
}

std::string form_decode(std::string_view text) { return form_decode_bytes(text); }

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string random_hex(std::size_t bytes) {
  static thread_local std::random_device device;
  std::vector<unsigned char> data(bytes);
  for (unsigned char& byte : data) byte = static_cast<unsigned char>(device());
  return to_hex(data.data(), data.size());
}

std::optional<std::string> SimRequest::header(std::string_view name) const {
  return find_header(headers, name);
}

std::optional<std::string> SimRequest::query(std::string_view name) const {
  return query_value(target, name);
}

SimResponse json_response(const Json& body, int status) {
  SimResponse response;
  response.status = status;
  response.body = write_json(body);
  return response;
}

SimResponse html_response(int status, std::string body) {
  SimResponse response;
  response.status = status;
  response.content_type = "text/html; charset=utf-8";
  response.body = std::move(body);
  return response;
}

SimResponse envelope_response(int code, std::string_view message, Json data) {
  Json body = Json::object();
  body["code"] = code;
  body["status"] = code;
  body["message"] = std::string(message);
  body["data"] = std::move(data);
  return json_response(body);
}

SimResponse ok_response(Json data) { return envelope_response(0, "ok", std::move(data)); }

SimResponse login_refusal() { return envelope_response(401, "登录已失效"); }

SimResponse http_error(int status, std::string_view message) {
  Json body = Json::object();
  body["code"] = status;
  body["status"] = status;
  body["message"] = std::string(message);
  body["data"] = nullptr;
  return json_response(body, status);
}

std::optional<SimResponse> check_standard_headers(const SimRequest& request,
                                                  HikoonSim::State& state) {
  const std::pair<std::string_view, std::string> expected[] = {
      {"Accept", "application/json"},
      {"Content-Type", "application/json"},
      {"Referer", state.base_url + "/vue/index.html#/albums/create"},
      {"User-Agent", "Mozilla/5.0"},
  };
  for (const auto& [name, value] : expected) {
    if (request.header(name) != value) {
      return http_error(400, "missing or wrong header: " + std::string(name));
    }
  }
  std::string cookie;
  std::string token;
  {
    std::lock_guard lock(state.mutex);
    cookie = state.cookie;
    token = state.csrf_token;
  }
  if (request.header("Cookie") != cookie || request.header("X-CSRF-TOKEN") != token) {
    return login_refusal();
  }
  return std::nullopt;
}

}  // namespace norta::sim
