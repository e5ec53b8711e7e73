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
//
// Ends at the end of its input. Prints no request, header or cookie.
#include <atomic>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/settings.h"
#include "service/connector.h"
#include "service/server.h"
#include "sim/hikoon_sim.h"
#include "sim/sim_state.h"
#include "support/scoped_cookie_file.h"

namespace {

int usage() {
  std::cerr << "usage: web-test-harness --web-root DIR --web-cert FILE --web-key FILE "
               "--web-origins A,B\n";
  return 2;
}

// The connector, counting what reaches it. The Connector needs the bound port, so it is set
// once the server runs; no request can arrive before the port has been printed.
class CountingConnector {
 public:
  void set(std::shared_ptr<const norta::Connector> connector) {
    std::lock_guard lock(mutex_);
    connector_ = std::move(connector);
  }

  norta::Response handle(const norta::Request& request) {
    ++requests_;
    std::shared_ptr<const norta::Connector> connector;
    {
      std::lock_guard lock(mutex_);
      connector = connector_;
    }
    return connector->handle(request);
  }

  int requests() const { return requests_; }

 private:
  std::mutex mutex_;
  std::shared_ptr<const norta::Connector> connector_;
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
    auto context = std::make_shared<norta::RouteContext>(settings);

    auto counting = std::make_shared<CountingConnector>();
    const auto server = norta::Server::start(
        settings, [counting](const norta::Request& request) { return counting->handle(request); });
    counting->set(std::make_shared<const norta::Connector>(context, server->port()));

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
