// web-test-harness: the connector and hikoon-sim in one process, for the browser test of the demo
// page (tests/browser/web.test.mjs). Test-only; it talks to loopback only.
//
//   web-test-harness --web-root DIR --web-cert FILE --web-key FILE --web-origins A,B
//
// Starts a simulator (the demo page on an HTTPS listener of its own) and the connector on a free
// port, allowing the given web origins, with the simulator's demo cookie in a temporary cookie
// file. Prints one JSON line {"connectorPort": …, "webPort": …, "simUrl": …}, then answers
// commands read from standard input, one JSON line each:
//
//   requests        {"connectorRequests": N}: requests the connector has received so far
//   draft ID        the stored draft of album ID (the simulator's "data"), or null
//   expire-login    the simulator stops accepting the demo cookie: {"ok": true}
//   restore-login   it accepts it again: {"ok": true}
//   fail-create     the next draft create call gets an HTML page with status 200: {"ok": true}
//   fail-readback   drafts stored from now on lose their language, so the read-back check fails
//   drop-updates    every draft update call ends its connection unanswered (after the create
//                   call made the draft), until clear-faults
//   lose-create-answer  the next draft create call makes the draft, then its connection ends
//                   unanswered
//   slow-storage MS every storage credential request waits MS milliseconds first
//   clear-faults    the simulator's faults and draft store faults are cleared
//   hostile-artist  adds an artist whose name is markup, with two homepages that are not https
//                   links and one that is
//   drafts-created  {"count": N}: drafts the simulator has created so far
//   hangup-posts N  the next N POST /drafts end their connections unanswered, bodies unread
//                   (chromium sends a POST again once when a reused connection closes unanswered)
//   early-next-post STATUS  the next POST /drafts reaches the connector with a Content-Length over
//                   the limit (413) or a Content-Type that is not multipart (415), so it is
//                   refused before its body is read
//   hold-next-post  the next POST /drafts waits, unread, until released or the connector stops
//                   (at most 30 s)
//   wait-held       answers {"held": true} once a POST /drafts is being held (at most 30 s)
//   release-held    the held POST /drafts goes on to the connector
//   pace-next-post BYTES_PER_SECOND  the connector reads the next POST /drafts body at most at
//                   this rate, so that the browser is still sending it
//   wait-read BYTES answers {"read": true} once the connector has read that many bytes of the
//                   paced body (at most 30 s)
//   stop-connector  the connector stops: no new connection is accepted, and every request on an
//                   open one ends unanswered, a paced body mid-way included
//   start-connector a fresh connector (an empty job table) on the same port
//   restart-connector  stop-connector and start-connector in one step: a page's next poll gets a
//                   404 for its job
//
// Every command answers one JSON line, {"ok": true} unless said otherwise.
// Ends at the end of its input. Prints no request, header or cookie.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "common/ascii.h"
#include "common/json.h"
#include "common/settings.h"
#include "service/connector.h"
#include "service/server.h"
#include "service/target.h"
#include "sim/hikoon_sim.h"
#include "sim/sim_state.h"
#include "support/scoped_cookie_file.h"

namespace {

int usage() {
  std::cerr << "usage: web-test-harness --web-root DIR --web-cert FILE --web-key FILE "
               "--web-origins A,B\n";
  return 2;
}

// The connector, counting what reaches it, and the ways the tests make it misbehave. The
// Connector needs the bound port, so it is set once the server runs; no request can arrive before
// the port has been printed.
class CountingConnector {
 public:
  enum class NextPost { kNormal, kTooLarge, kNotMultipart, kHold, kPaced };

  void set(std::shared_ptr<const norta::Connector> connector) {
    std::lock_guard lock(mutex_);
    connector_ = std::move(connector);
    stopped_ = false;
  }

  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
  }

  void set_next_post(NextPost next) {
    std::lock_guard lock(mutex_);
    next_post_ = next;
  }

  void set_hangups(int count) {
    std::lock_guard lock(mutex_);
    hangups_ = count;
  }

  void pace_next_post(std::uint64_t bytes_per_second) {
    std::lock_guard lock(mutex_);
    next_post_ = NextPost::kPaced;
    pace_rate_ = bytes_per_second;
    paced_read_ = 0;
  }

  // True once a POST /drafts is being held, waiting at most 30 s.
  bool wait_held() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return holding_; });
  }

  void release_held() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  // True once `bytes` of the paced body have been read, waiting at most 30 s.
  bool wait_read(std::uint64_t bytes) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30),
                             [this, bytes] { return paced_read_ >= bytes; });
  }

  norta::Response handle(const norta::Request& request) {
    ++requests_;
    std::shared_ptr<const norta::Connector> connector;
    NextPost next = NextPost::kNormal;
    {
      std::unique_lock lock(mutex_);
      if (stopped_) throw std::runtime_error("connector stopped");
      if (request.method == "POST" && norta::route_path(request.target) == "/drafts") {
        if (hangups_ > 0) {
          --hangups_;
          throw std::runtime_error("hung up");
        }
        next = std::exchange(next_post_, NextPost::kNormal);
      }
      if (next == NextPost::kHold) {
        holding_ = true;
        released_ = false;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(30), [this] { return stopped_ || released_; });
        holding_ = false;
      }
      if (stopped_) throw std::runtime_error("connector stopped");
      connector = connector_;
    }
    if (next == NextPost::kPaced) {
      PacedBody paced(*request.body, *this);
      norta::Request changed = request;
      changed.body = &paced;
      norta::Response response = connector->handle(changed);
      // The connector answered the cut body; a stopped one ends the connection instead.
      std::lock_guard lock(mutex_);
      if (stopped_) throw std::runtime_error("connector stopped");
      return response;
    }
    if (next == NextPost::kTooLarge || next == NextPost::kNotMultipart) {
      norta::Request changed = request;
      for (auto& field : changed.headers) {
        if (next == NextPost::kTooLarge &&
            norta::equals_ignoring_ascii_case(field.name, "Content-Length")) {
          field.value = "1073741825";
        }
        if (next == NextPost::kNotMultipart &&
            norta::equals_ignoring_ascii_case(field.name, "Content-Type")) {
          field.value = "text/plain";
        }
      }
      return connector->handle(changed);
    }
    return connector->handle(request);
  }

  int requests() const { return requests_; }

 private:
  // The connector's side of a slow link: each read waits until the bytes read so far fit the
  // rate, and ends the request (as a stopped connector does) once the connector stops.
  class PacedBody final : public norta::BodyReader {
   public:
    PacedBody(norta::BodyReader& inner, CountingConnector& owner)
        : inner_(inner), owner_(owner), started_(std::chrono::steady_clock::now()) {}

    std::size_t read_some(char* destination, std::size_t size) override {
      std::unique_lock lock(owner_.mutex_);
      const std::uint64_t rate = owner_.pace_rate_;
      const auto due = started_ + std::chrono::microseconds(owner_.paced_read_ * 1000000 / rate);
      owner_.changed_.wait_until(lock, due, [this] { return owner_.stopped_; });
      if (owner_.stopped_) throw std::runtime_error("connector stopped");
      lock.unlock();
      // A twentieth of a second's worth at a time.
      const std::size_t got = inner_.read_some(
          destination, std::min<std::size_t>(size, std::max<std::uint64_t>(rate / 20, 1)));
      lock.lock();
      owner_.paced_read_ += got;
      owner_.changed_.notify_all();
      return got;
    }

   private:
    norta::BodyReader& inner_;
    CountingConnector& owner_;
    std::chrono::steady_clock::time_point started_;
  };

  std::mutex mutex_;
  std::condition_variable changed_;
  std::shared_ptr<const norta::Connector> connector_;
  bool stopped_ = false;
  bool holding_ = false;
  bool released_ = false;
  NextPost next_post_ = NextPost::kNormal;
  std::uint64_t pace_rate_ = 1;
  std::uint64_t paced_read_ = 0;
  int hangups_ = 0;
  std::atomic<int> requests_{0};
};

void set_accepted_cookie(norta::sim::HikoonSim& sim, std::string cookie) {
  std::lock_guard lock(sim.state().mutex);
  sim.state().cookie = std::move(cookie);
}

}  // namespace

int main(int argc, char** argv) {
  norta::sim::SimOptions sim_options;
  sim_options.record_requests = false;
  std::string web_origins;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view arg = argv[i];
    if (arg == "--web-root") {
      sim_options.web_root = argv[i + 1];
    } else if (arg == "--web-cert") {
      sim_options.web_cert_file = argv[i + 1];
    } else if (arg == "--web-key") {
      sim_options.web_key_file = argv[i + 1];
    } else if (arg == "--web-origins") {
      web_origins = argv[i + 1];
    } else {
      return usage();
    }
  }
  if (argc % 2 != 1 || sim_options.web_root.empty() || web_origins.empty()) return usage();

  try {
    norta::sim::HikoonSim sim(sim_options);
    const norta::test::ScopedCookieFile cookie(norta::sim::DEMO_COOKIE);

    norta::Settings settings = norta::build_settings();
    settings.base_url = sim.base_url();
    settings.storage_domain = "localhost:" + std::to_string(sim.port());
    settings.storage_scheme = "http";
    settings.ca_file.clear();
    settings.web_origins = norta::split_setting_list(web_origins);
    settings.port = 0;
    auto counting = std::make_shared<CountingConnector>();
    // A connector with a job table of its own, on settings.port (0: a free port, then kept).
    const auto start_connector = [&]() {
      auto server = norta::Server::start(settings, [counting](const norta::Request& request) {
        return counting->handle(request);
      });
      settings.port = server->port();
      counting->set(std::make_shared<const norta::Connector>(
          std::make_shared<norta::RouteContext>(settings), server->port()));
      return server;
    };
    std::unique_ptr<norta::Server> server = start_connector();

    norta::Json ready = norta::Json::object();
    ready["connectorPort"] = server->port();
    ready["webPort"] = std::stoi(sim.web_url().substr(sim.web_url().rfind(':') + 1));
    ready["simUrl"] = sim.base_url();
    std::cout << norta::write_json(ready) << std::endl;

    std::string line;
    while (std::getline(std::cin, line)) {
      norta::Json answer = norta::Json::object();
      if (line == "requests") {
        answer["connectorRequests"] = counting->requests();
      } else if (line.starts_with("draft ")) {
        const std::optional<norta::Json> draft = sim.stored_draft(line.substr(6));
        answer = draft ? *draft : norta::Json(nullptr);
      } else if (line == "expire-login") {
        set_accepted_cookie(sim, "hikoon_session=expired-elsewhere");
        answer["ok"] = true;
      } else if (line == "restore-login") {
        set_accepted_cookie(sim, norta::sim::DEMO_COOKIE);
        answer["ok"] = true;
      } else if (line == "fail-create") {
        norta::sim::Fault fault;
        fault.path = "/legal/new-issue/create";
        fault.not_json = true;
        fault.times = 1;
        sim.add_fault(fault);
        answer["ok"] = true;
      } else if (line == "fail-readback") {
        sim.set_draft_store_faults({.reset_language = true});
        answer["ok"] = true;
      } else if (line == "drop-updates") {
        norta::sim::Fault fault;
        fault.path = "/legal/new-issue/update";
        fault.drop = true;
        sim.add_fault(fault);
        answer["ok"] = true;
      } else if (line == "lose-create-answer") {
        norta::sim::Fault fault;
        fault.path = "/legal/new-issue/create";
        fault.handle_first = true;
        fault.drop = true;
        fault.times = 1;
        sim.add_fault(fault);
        answer["ok"] = true;
      } else if (line.starts_with("slow-storage ")) {
        norta::sim::Fault fault;
        fault.path = "/file/getCosToken";
        fault.delay = std::chrono::milliseconds(std::stoi(line.substr(13)));
        sim.add_fault(fault);
        answer["ok"] = true;
      } else if (line == "clear-faults") {
        sim.clear_faults();
        sim.set_draft_store_faults({});
        answer["ok"] = true;
      } else if (line == "hostile-artist") {
        std::lock_guard lock(sim.state().mutex);
        sim.state().singers.push_back(norta::parse_json(
            R"j({"singer_id": "66601", "singer_name": "<img src=x onerror=window.p=1>", )j"
            R"j("qq_music_homepage": "javascript:alert(1)", "wangyi_homepage": "http://x", )j"
            R"j("douyin_homepage": "https://www.douyin.com/user/66601"})j"));
        answer["ok"] = true;
      } else if (line == "drafts-created") {
        std::lock_guard lock(sim.state().mutex);
        answer["count"] = sim.state().next_album_id - norta::sim::FIRST_CREATED_ALBUM_ID;
      } else if (line.starts_with("hangup-posts ")) {
        counting->set_hangups(std::stoi(line.substr(13)));
        answer["ok"] = true;
      } else if (line == "hold-next-post" || line.starts_with("early-next-post ")) {
        using Next = CountingConnector::NextPost;
        counting->set_next_post(line == "hold-next-post" ? Next::kHold
                                : line.ends_with("413")  ? Next::kTooLarge
                                                         : Next::kNotMultipart);
        answer["ok"] = true;
      } else if (line == "wait-held") {
        answer["held"] = counting->wait_held();
      } else if (line == "release-held") {
        counting->release_held();
        answer["ok"] = true;
      } else if (line.starts_with("pace-next-post ")) {
        counting->pace_next_post(std::max(std::stoull(line.substr(15)), 1ULL));
        answer["ok"] = true;
      } else if (line.starts_with("wait-read ")) {
        answer["read"] = counting->wait_read(std::stoull(line.substr(10)));
      } else if (line == "stop-connector" || line == "restart-connector") {
        counting->stop();
        server.reset();
        if (line == "restart-connector") server = start_connector();
        answer["ok"] = true;
      } else if (line == "start-connector") {
        server = start_connector();
        answer["ok"] = true;
      } else {
        answer["error"] = "unknown command";
      }
      std::cout << norta::write_json(answer) << std::endl;
    }
  } catch (const std::exception& error) {
    std::cerr << "web-test-harness: " << error.what() << '\n';
    return 1;
  }
  return 0;
}
