/*
 * Drives a simulator through HTTP requests under its control prefix. The public methods build a
 * path and query, send them through call() and then interpret the answer: commands go through
 * expect_done(), which wants a 204, while queries parse a JSON body. call() lets 200, 204 and 404
 * through and throws on other statuses, so its callers still have to narrow the status themselves.
 * The one client made in the constructor serves all of these requests.
 */
#include "support/sim_control.h"

#include <stdexcept>

#include "common/percent_encoding.h"
#include "platform/http_rules.h"
#include "sim/sim_wire.h"

namespace norta::test {

using namespace std::chrono_literals;

// client_ is built from the member client_options_, because the parameter has been moved from by
// then; this relies on client_options_ being declared before client_ in the class.
SimControl::SimControl(std::string base_url, HttpClientOptions client_options)
    : base_url_(std::move(base_url)),
      client_options_(std::move(client_options)),
      client_(make_http_client(client_options_)) {
  const auto parts = http_rules::split_url(base_url_);
  if (!parts) throw std::runtime_error("not a simulator address: " + base_url_);
  port_ = parts->port;
}

std::string SimControl::scheme() const {
  return base_url_.starts_with("https:") ? "https" : "http";
}

HttpResponse SimControl::call(std::string method, std::string_view what, std::string body,
                              std::chrono::milliseconds timeout) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = base_url_ + std::string(sim::CONTROL_PREFIX) + std::string(what);
  if (!body.empty()) request.headers = {{"Content-Type", "application/json"}};
  request.body = std::move(body);
  request.timeout = timeout;
  HttpResponse response = client_->perform(request);
  // 404 is let through because stored_object() reads it as an absent object; in the other callers
  // it fails their own status check.
  if (response.status != 200 && response.status != 204 && response.status != 404) {
    // method was moved into the request above, so the message has to read it from there.
    throw std::runtime_error("simulator control " + request.method + " " + std::string(what) +
                             " answered HTTP " + std::to_string(response.status) + ": " +
                             response.body);
  }
  return response;
}

namespace {

void expect_done(const HttpResponse& response, std::string_view what) {
  if (response.status != 204) {
    throw std::runtime_error("simulator control " + std::string(what) + " answered HTTP " +
                             std::to_string(response.status) +
                             " (is the simulator started with test control?)");
  }
}

// Both values are encoded so that an & or = inside a key cannot end its parameter early.
std::string object_query(std::string_view bucket, std::string_view key) {
  return "?bucket=" + form_encode(bucket) + "&key=" + form_encode(key);
}

}  // namespace

void SimControl::add_fault(const sim::Fault& fault) {
  expect_done(call("POST", "faults", write_json(sim::fault_json(fault))), "faults");
}

void SimControl::clear_faults() { expect_done(call("DELETE", "faults"), "faults"); }

std::vector<sim::RecordedRequest> SimControl::requests(std::string_view path_prefix) {
  const HttpResponse response = call("GET", "requests?path_prefix=" + form_encode(path_prefix));
  if (response.status != 200) throw std::runtime_error("simulator control requests: no answer");
  std::vector<sim::RecordedRequest> found;
  // The parsed document is held in a variable so that it outlives the loop over its elements.
  const Json items = parse_json(response.body);
  for (const Json& item : require_array(items)) {
    found.push_back(sim::request_from_json(item));
  }
  return found;
}

void SimControl::clear_requests() { expect_done(call("DELETE", "requests"), "requests"); }

void SimControl::add_storage_credential(const sim::SimStorageCredential& credential) {
  expect_done(call("POST", "storage-credentials", write_json(sim::credential_json(credential))),
              "storage-credentials");
}

std::optional<sim::SimStoredObject> SimControl::stored_object(std::string_view bucket,
                                                              std::string_view key) {
  const HttpResponse response = call("GET", "objects" + object_query(bucket, key));
  if (response.status == 404) return std::nullopt;
  return sim::stored_object_from_json(parse_json(response.body));
}

sim::SimObjectUploads SimControl::object_uploads(std::string_view bucket, std::string_view key) {
  const HttpResponse response = call("GET", "uploads" + object_query(bucket, key));
  if (response.status != 200) throw std::runtime_error("simulator control uploads: no answer");
  return sim::object_uploads_from_json(parse_json(response.body));
}

// The simulator does the waiting. The HTTP timeout is 20 s longer than the wait, so that the
// answer about a passed deadline can arrive before the client gives up: with the default of 30 s
// the query says timeout_ms=30000 and the request may take 50 s.
bool SimControl::wait_until_held(std::string_view name, std::size_t count,
                                 std::chrono::milliseconds timeout) {
  const HttpResponse response =
      call("GET",
           "holds/wait?name=" + form_encode(name) + "&count=" + std::to_string(count) +
               "&timeout_ms=" + std::to_string(timeout.count()),
           {}, timeout + 20s);
  if (response.status != 200) throw std::runtime_error("simulator control holds: no answer");
  // The answer tells how many requests reached the hold; fewer than count gives false, not an
  // exception.
  return require_object(parse_json(response.body)).at("reached").get<std::size_t>() >= count;
}

void SimControl::release_hold(std::string_view name) {
  expect_done(call("POST", "holds/release?name=" + form_encode(name)), "holds/release");
}

}  // namespace norta::test
