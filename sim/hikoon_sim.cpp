// HikoonSim: the simulator's public face. It starts its listeners (sim/sim_server.h) over one
// shared state (sim/sim_state.h) and gives tests the state's contents and settings under its lock.
#include "sim/hikoon_sim.h"

#include <algorithm>
#include <string>

#include "common/render_value.h"
#include "sim/routes.h"
#include "sim/sim_server.h"
#include "sim/sim_state.h"
#include "sim/web_files.h"

namespace norta::sim {

// Builds the listeners before starting either, so the URLs, made from the ports, and the control
// route are in place before the first request is served. From then on the members that touch
// changing data lock state_->mutex and copy out of or into the State that the route handlers also
// use. Holds add a condition variable to this: wait_until_held sleeps on it, while release_hold
// and the destructor signal it. Drafts and stored objects are looked up by text keys, which must
// be built here exactly as the routes build them.
HikoonSim::HikoonSim(SimOptions options) : state_(std::make_unique<State>()) {
  options.record_requests = options.record_requests || options.test_control;  // control reads them
  const bool ipv6 = options.host.find(':') != std::string::npos;
  const std::string host = ipv6 ? "[" + options.host + "]" : options.host;
  const auto url_of = [&host](const Server& server) {
    return std::string(server.tls() ? "https://" : "http://") + host + ":" +
           std::to_string(server.port());
  };
  if (!options.web_root.empty()) {
    web_server_ = std::make_unique<Server>(
        Server::Listen{options.host, options.web_port, options.web_cert_file, options.web_key_file,
                       false, web_root_folder(options.web_root)},
        *state_);
    web_url_ = url_of(*web_server_);
  }
  server_ = std::make_unique<Server>(
      Server::Listen{options.host, options.port, options.cert_file, options.key_file,
                     options.record_requests, std::nullopt, options.storage_link,
                     options.request_client_cert},
      *state_);
  state_->base_url = url_of(*server_);
  if (options.test_control) {
    server_->set_control(
        [this](SimRequest& request) { return handle_control_route(request, *this); });
  }
  server_->start();
  if (web_server_) web_server_->start();
}

HikoonSim::~HikoonSim() {
  {
    // The flag is set under the lock so that a thread between checking it and going to sleep
    // cannot miss the signal. Held requests must be woken before the servers are reset, because
    // that joins the threads they wait on.
    std::lock_guard lock(state_->mutex);
    state_->holds_closed = true;
  }
  state_->hold_signal.notify_all();
  server_.reset();
  web_server_.reset();
}

std::uint16_t HikoonSim::port() const { return server_->port(); }

// Needs no lock: the constructor writes base_url once, before the listeners start.
std::string HikoonSim::base_url() const { return state_->base_url; }

std::string HikoonSim::url(std::string_view path) const {
  return state_->base_url + std::string(path);
}

std::string HikoonSim::web_url() const { return web_url_; }

// The copy is made under the lock, so the caller can walk it while new requests are being
// recorded.
std::vector<RecordedRequest> HikoonSim::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

void HikoonSim::clear_requests() {
  std::lock_guard lock(state_->mutex);
  state_->requests.clear();
}

void HikoonSim::add_fault(Fault fault) {
  std::lock_guard lock(state_->mutex);
  state_->faults.push_back(std::move(fault));
}

void HikoonSim::clear_faults() {
  std::lock_guard lock(state_->mutex);
  state_->faults.clear();
}

bool HikoonSim::wait_until_held(std::string_view name, std::size_t count,
                                std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // The lock is given up while waiting and the condition is checked again on every wake-up, so a
  // signal meant for another hold does no harm. The result is the condition's last value, so a
  // count reached right at the timeout still gives true.
  return state_->hold_signal.wait_for(lock, timeout, [&] {
    const auto it = state_->holds.find(name);
    return it != state_->holds.end() && it->second.reached >= count;
  });
}

std::size_t HikoonSim::held_count(std::string_view name) const {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->holds.find(name);
  return it == state_->holds.end() ? 0 : it->second.reached;
}

void HikoonSim::release_hold(std::string_view name) {
  {
    std::lock_guard lock(state_->mutex);
    auto it = state_->holds.find(name);
    // A name may be released before any request reaches it. The entry made here remembers that, so
    // a later request under the name finds it already released.
    if (it == state_->holds.end())
      it = state_->holds.emplace(std::string(name), State::Hold{}).first;
    it->second.released = true;
  }
  state_->hold_signal.notify_all();
}

void HikoonSim::set_login_page(std::string html) {
  std::lock_guard lock(state_->mutex);
  state_->login_page = std::move(html);
}

void HikoonSim::add_login_set_cookie(std::string value) {
  std::lock_guard lock(state_->mutex);
  state_->login_set_cookies.push_back(std::move(value));
}

void HikoonSim::set_complete_template(std::int64_t album_id) {
  // Checked before anything changes, so a refused id leaves the current templates as they were. 0
  // passes the check although it is not a seeded id.
  if (album_id != 0 && std::find(SEEDED_TEMPLATE_IDS.begin(), SEEDED_TEMPLATE_IDS.end(),
                                 album_id) == SEEDED_TEMPLATE_IDS.end()) {
    throw std::invalid_argument("not a seeded template id");
  }
  std::lock_guard lock(state_->mutex);
  // merge keeps an entry whose key already exists, so the old templates must be erased first or
  // the new ones would be dropped. This also discards whatever put_draft or refuse_draft stored
  // under a seeded id.
  for (const std::int64_t id : SEEDED_TEMPLATE_IDS) state_->stored_drafts.erase(std::to_string(id));
  state_->stored_drafts.merge(seeded_template_drafts(album_id));
}

void HikoonSim::put_draft(const Json& album_id, Json model) {
  std::lock_guard lock(state_->mutex);
  // The empty third field is the list of names; without names the draft list does not treat this
  // as a created draft. Assigning the whole entry also clears an earlier refusal.
  state_->stored_drafts[render_value(album_id)] = SimDraft{std::move(model), {}, {}, true};
}

void HikoonSim::refuse_draft(const Json& album_id, std::string message) {
  std::lock_guard lock(state_->mutex);
  // Holds no model, which is why stored_draft answers std::nullopt for a refused id just as for an
  // unknown one.
  state_->stored_drafts[render_value(album_id)] =
      SimDraft{std::nullopt, std::move(message), {}, true};
}

std::optional<Json> HikoonSim::stored_draft(const Json& album_id) const {
  std::lock_guard lock(state_->mutex);
  const auto found = state_->stored_drafts.find(render_value(album_id));
  if (found == state_->stored_drafts.end()) return std::nullopt;
  return found->second.model;
}

std::vector<Json> HikoonSim::create_bodies() const {
  std::lock_guard lock(state_->mutex);
  return state_->create_bodies;
}

std::vector<Json> HikoonSim::update_bodies() const {
  std::lock_guard lock(state_->mutex);
  return state_->update_bodies;
}

void HikoonSim::set_draft_store_faults(DraftStoreFaults faults) {
  std::lock_guard lock(state_->mutex);
  state_->draft_store_faults = std::move(faults);
}

void HikoonSim::add_storage_credential(SimStorageCredential credential) {
  std::lock_guard lock(state_->mutex);
  state_->storage_credentials.push_back(std::move(credential));
}

std::optional<SimStoredObject> HikoonSim::stored_object(std::string_view bucket,
                                                        std::string_view key) const {
  std::lock_guard lock(state_->mutex);
  // Must be the same "bucket/key" text that object_id builds in the object store routes, with the
  // key decoded.
  const auto found = state_->stored_objects.find(std::string(bucket) + "/" + std::string(key));
  if (found == state_->stored_objects.end()) return std::nullopt;
  return found->second;
}

SimObjectUploads HikoonSim::object_uploads(std::string_view bucket, std::string_view key) const {
  const std::string object = std::string(bucket) + "/" + std::string(key);
  std::lock_guard lock(state_->mutex);
  SimObjectUploads uploads;
  // initiated_uploads keeps its entries after an upload ends, so it is the base for the counts. An
  // upload that is neither in progress nor aborted was completed: 3 initiated, 1 in progress and 1
  // aborted leave 1 completed.
  for (const auto& [upload_id, of] : state_->initiated_uploads) {
    if (of != object) continue;
    ++uploads.initiated;
    if (state_->multipart_uploads.contains(upload_id)) ++uploads.in_progress;
    if (std::find(state_->aborted_uploads.begin(), state_->aborted_uploads.end(), upload_id) !=
        state_->aborted_uploads.end()) {
      ++uploads.aborted;
    }
    // Only uploads for which a part request was seen have an entry, so the list of peaks can be
    // shorter than the initiated count.
    const auto parts = state_->parts_in_flight.find(upload_id);
    if (parts != state_->parts_in_flight.end()) {
      uploads.peak_parts_in_flight.push_back(parts->second.peak);
    }
  }
  return uploads;
}

}  // namespace norta::sim
