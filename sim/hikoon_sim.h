// hikoon-sim: a strict local stand-in for Hikoon and its object storage, for tests and `make run`.
//
// It serves on loopback (HTTP, or HTTPS with a test certificate), checks what real clients must
// send, records every request it receives, and can be told to misbehave.
//
//   norta::sim::HikoonSim sim;                       // starts on 127.0.0.1 and a free port
//   settings.base_url = sim.base_url();
//   ... run the code under test ...
//   EXPECT_EQ(sim.requests().back().path, "/legal/new-issue/list");
//
// Threads: the simulator serves on threads of its own; every public member is safe to call from
// any thread (members of state() under state().mutex). The destructor stops serving: it closes
// every connection, cuts short pending delay faults, lets held requests go unanswered and joins
// those threads.
//
// Holds: a fault with `hold` set keeps each request it takes unanswered until the test releases
// that name, so a test decides when Hikoon answers instead of guessing with a delay:
//
//   sim.add_fault({.path = "/legal/new-issue/create", .hold = "create", .times = 1});
//   ... start the draft ...
//   ASSERT_TRUE(sim.wait_until_held("create", 1));  // the create call waits in the simulator
//   ... look at the connector while Hikoon has not answered ...
//   sim.release_hold("create");                     // the create call gets its answer
//
// Drafts: GET /legal/new-issue/detail, POST /legal/new-issue/create and /update keep drafts in
// memory; created drafts are listed by GET /legal/new-issue/list. Six template drafts are seeded
// under SEEDED_TEMPLATE_IDS, one of them readable and complete (set_complete_template). Update
// faults (set_draft_store_faults) make the store keep something other than an update sent:
//
//   sim.set_draft_store_faults({.reset_language = true});
//   ... run the draft workflow: its read-back acceptance must fail on the language ...
//   Json stored = *sim.stored_draft(album_id);
//
// Route modules and the shared state: sim/routes.h, sim/sim_state.h. The demo page's listener:
// sim/web_files.h. HTTPS certificates for tests: tests/support/test_certs.h.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "sim/storage_state.h"

namespace norta::sim {

// The cookie for which the login page carries a csrf token, and that token.
inline constexpr const char* DEMO_COOKIE = "hikoon_session=demo-session; XSRF-TOKEN=demo";
inline constexpr const char* DEMO_CSRF_TOKEN = "sim-csrf-token-7f3a";

struct RecordedRequest {
  std::string method;
  std::string target;  // as received
  std::string path;    // target without the query
  std::string host;    // Host header
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // empty for bodies larger than the recording limit

  std::optional<std::string> header(std::string_view name) const;
  // The first value of a query parameter, form-decoded.
  std::optional<std::string> query(std::string_view name) const;
};

// A misbehaviour for requests whose path equals `path` (and, when set, whose Host begins with
// `host_prefix`). It applies to the next `times` matching requests (-1: all).
struct Fault {
  std::string path;
  std::string host_prefix;
  std::string target_contains;             // when set, only requests whose target holds this text
  int status = 0;                          // answer this status (with a JSON error body)
  bool not_json = false;                   // answer 200 with an HTML body
  std::optional<std::string> body;         // answer 200 (or `status`) with this exact body
  std::chrono::milliseconds delay{0};      // wait before answering
  bool drop = false;                       // close the connection without an answer
  std::optional<std::string> redirect_to;  // answer 302 with this Location
  // When set: the answer (this fault's or the route's) goes out with its head at once and its
  // body one byte at a time, this long apart.
  std::chrono::milliseconds trickle{0};
  int times = -1;
  // The request is handled first, as without the fault (a create stores its draft), and the
  // misbehaviour above then replaces the answer: with `drop`, a create whose answer is lost.
  bool handle_first = false;
  // When set: the request waits unanswered (after handle_first's handling, before `delay`) until
  // the test releases this name (HikoonSim::release_hold) or the simulator stops, which closes
  // the connection without an answer. With no other misbehaviour set, the routes then answer.
  std::optional<std::string> hold;
};

// The seeded template drafts, under the ids the connector tries as templates. By default 236693
// is readable and complete; 236703 and 236650 refuse ("无权查看该草稿"), 236693 when not the
// complete one and 236175 are unknown ("草稿不存在"), 236696 answers an empty "songList" and
// 236687 an empty "album".
inline constexpr std::array<std::int64_t, 6> SEEDED_TEMPLATE_IDS = {236703, 236696, 236693,
                                                                    236687, 236650, 236175};
inline constexpr std::int64_t DEFAULT_COMPLETE_TEMPLATE = 236693;
// Created drafts get album ids counting up from this one.
inline constexpr std::int64_t FIRST_CREATED_ALBUM_ID = 310001;

// Ways the draft store keeps something other than an update sent; all off by default. They apply
// to every update stored while set, in the order listed, `edit` last.
struct DraftStoreFaults {
  // First song: "contract_files_id" "" and "recording"."copyright_map_id" null.
  bool drop_contract = false;
  bool reset_language = false;  // album and every song: "language" 9
  bool reverse_songs = false;   // "songList" in reverse order
  bool drop_last_song = false;  // the last song of "songList" removed
  bool omit_from_list = false;  // the draft's row leaves the draft list
  // Any other change to the draft as it is stored. Runs on a connection thread without the
  // simulator's lock; it may call the simulator's public members.
  std::function<void(Json& draft)> edit = nullptr;
};

// A slow link between the client and the object store (requests to "{bucket}.cos.…" hosts).
// Each connection's request bodies are read at most at `bytes_per_second`, and each of the object
// store's answers waits `latency` first (one round trip). Off while bytes_per_second is 0.
//
// On loopback the kernel's socket buffers take megabytes at once, so a sender finishes its
// writes long before the bytes are read: the wait then moves to the answer. The receive buffer of
// a slowed connection is kept small to shrink that, but the sender's buffer stays the sender's.
struct SlowLink {
  std::uint64_t bytes_per_second = 0;
  std::chrono::milliseconds latency{0};
};

struct SimOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0 picks a free port
  // HTTPS when both are set (PEM files).
  std::string cert_file;
  std::string key_file;
  // False keeps requests() empty, for a long-running simulator nobody inspects.
  bool record_requests = true;
  // Serves the test-only control interface (sim/sim_wire.h) under "/__sim/", so that a test
  // program in another process can add faults and read what the simulator saw; requests are then
  // recorded. Off by default: `make run` starts the simulator without it.
  bool test_control = false;
  // When set, a second listener on `host`:`web_port` (0 picks a free port) serves the files of
  // this folder (sim/web_files.h), the demo page of the web application; HTTPS when both
  // web_cert_file and web_key_file are set. Its requests are neither recorded nor faulted.
  std::string web_root{};
  std::uint16_t web_port = 0;
  std::string web_cert_file{};
  std::string web_key_file{};
  SlowLink storage_link{};
  // Over TLS, asks the client for a certificate in the handshake without requiring one (as some
  // servers and inspecting proxies do); the connection goes on without it.
  bool request_client_cert = false;
};

class HikoonSim {
 public:
  explicit HikoonSim(SimOptions options = {});
  ~HikoonSim();
  HikoonSim(const HikoonSim&) = delete;
  HikoonSim& operator=(const HikoonSim&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:{port}" (https when serving TLS).
  std::string base_url() const;
  // base_url() + path.
  std::string url(std::string_view path) const;
  // "http://127.0.0.1:{web port}" (https when serving TLS), or "" without a web root.
  std::string web_url() const;

  // Every request received so far, in order of arrival.
  std::vector<RecordedRequest> requests() const;
  void clear_requests();

  void add_fault(Fault fault);
  void clear_faults();

  // -- Holds (Fault::hold). A name is released for good: the requests it holds go on, and later
  // ones taken under the same name pass without waiting. A test that holds again uses a new name.

  // Waits until `count` requests in all have reached the hold `name` (held now or released
  // since); false when `timeout` passed first.
  bool wait_until_held(std::string_view name, std::size_t count,
                       std::chrono::milliseconds timeout) const;
  // How many requests have reached the hold `name` so far.
  std::size_t held_count(std::string_view name) const;
  void release_hold(std::string_view name);

  // Serves `html` as the login page for every cookie (with or without a csrf token in it).
  void set_login_page(std::string html);
  // Adds a Set-Cookie header with this value to every login page answer.
  void add_login_set_cookie(std::string value);

  // -- Drafts. Ids are compared by text form: 5 and "5" name the same draft.

  // Makes `album_id` (one of SEEDED_TEMPLATE_IDS) the readable, complete template; the other
  // seeded ids answer as described at SEEDED_TEMPLATE_IDS. 0: every seeded id refuses, so no
  // template can be read and the connector uses its built-in model.
  void set_complete_template(std::int64_t album_id);
  // Stores `model` as the draft that detail reads of `album_id` answer (as "data"), replacing
  // any; it gets no row in the draft list.
  void put_draft(const Json& album_id, Json model);
  // Makes detail reads and updates of `album_id` answer a refusal with `message`.
  void refuse_draft(const Json& album_id, std::string message);
  // The draft as stored (the "data" a detail read answers), or std::nullopt for an unknown or
  // refused id.
  std::optional<Json> stored_draft(const Json& album_id) const;
  // Every create and update body received that parsed as JSON, refused ones included, in order.
  std::vector<Json> create_bodies() const;
  std::vector<Json> update_bodies() const;
  void set_draft_store_faults(DraftStoreFaults faults);

  // -- Object store

  // Makes `credential` valid as if GET /file/getCosToken had handed it out.
  void add_storage_credential(SimStorageCredential credential);
  // What the store keeps of `bucket`/`key`, or std::nullopt when it holds no such object.
  std::optional<SimStoredObject> stored_object(std::string_view bucket, std::string_view key) const;
  // The multipart uploads of `bucket`/`key` so far.
  SimObjectUploads object_uploads(std::string_view bucket, std::string_view key) const;

  // The shared state behind the routes (sim/sim_state.h), for route modules and their tests.
  struct State;
  State& state() { return *state_; }

 private:
  class Server;
  std::unique_ptr<State> state_;
  std::string web_url_;
  // Declared last: stopped and joined first.
  std::unique_ptr<Server> web_server_;
  std::unique_ptr<Server> server_;
};

}  // namespace norta::sim
