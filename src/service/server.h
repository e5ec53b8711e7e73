// The loopback HTTP server: an accept thread and one thread per connection, each serving its
// requests one after the other with the Connector.
//
//   Settings settings = build_settings();
//   auto server = Server::start(settings);  // throws std::system_error when the port is taken
//
// Only connections from processes of the user who runs the service are served: every request of
// another user's connection (another account on a shared PC reaching the same 127.0.0.1) is
// answered 403 with OTHER_USER_REFUSED, without reading its body, and the connection closes.
// Whose a connection is, is told as it is accepted; the connections waiting to be accepted are
// taken together and what the server keeps of them is judged in one check.
//
// At most MAX_CONNECTIONS connections are served at once, each on a thread of its own. A new
// connection beyond them takes the place of the connection that has waited longest for its next
// request, or, when every one is in the middle of a request, is closed at once without a thread.
// Of the connections queued together (a burst), the server keeps only what it has room for,
// those whose request has already arrived first, then the newest, and closes the others at once,
// unjudged, unread and without a thread, since each would only give way to a newer one.
// An accept that fails (out of descriptors, for one) never ends the accept loop: an idle
// connection is closed to give its descriptors back, and accepting resumes after a short wait.
// Starting a server raises the process's soft limit on open descriptors to its hard limit.
//
// The server runs until it is destroyed; destruction stops accepting and returns without waiting
// for open connections, which end on their own (idle time-out or client close). Connection
// threads are detached and own everything they use, so they never keep the process alive and
// may still be running when the process ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/settings.h"
#include "platform/peer_user.h"
#include "service/request.h"
#include "service/response.h"
#include "service/route_context.h"

namespace norta {

// The message of the answer to another user's requests. The launcher of that other user, finding
// the port taken, tells this answer from any other program's.
inline constexpr std::string_view OTHER_USER_REFUSED =
    "本机的这个连接器属于另一位用户，不接受你的请求；请让对方退出连接器后，启动你自己的连接器";

// How many connections are served at once.
inline constexpr std::size_t MAX_CONNECTIONS = 64;

struct ServerOptions {
  // A connection whose client sends nothing (or takes nothing) for this long is closed. The
  // deadline applies to each read and write, so a slow upload that keeps moving is never cut.
  std::chrono::milliseconds idle_timeout{120000};
  // Tests: called as each accept completes; an error it returns, or a throw, is handled as that
  // accept's failure.
  std::function<std::error_code()> accept_fault;
  // Whose connections are served: called on the accept thread with the ends of every connection
  // accepted in one go, it answers true for each one of this user's (one answer each, in order).
  // Unset: connections_from_current_user. Tests pass their own.
  std::function<std::vector<bool>(std::span<const ConnectionEnds>)> owner_check;
};

class Server {
 public:
  using Handler = std::function<Response(const Request&)>;

  // Binds settings.listen_host:settings.port (0 picks a free port) and starts accepting, with a
  // Connector (told the bound port) as handler.
  static std::unique_ptr<Server> start(const Settings& settings);
  static std::unique_ptr<Server> start(const Settings& settings, const ServerOptions& options);
  // The same with a prepared route context (tests: a fake client factory, smaller upload parts).
  static std::unique_ptr<Server> start(std::shared_ptr<RouteContext> context,
                                       const ServerOptions& options = {});

  // The same transport with another handler (tests, benchmarks). Answers are still written with
  // `respond`, using settings.web_origins. `handler` is called from many threads at once.
  static std::unique_ptr<Server> start(const Settings& settings, Handler handler,
                                       const ServerOptions& options = {});

  virtual ~Server() = default;
  virtual std::uint16_t port() const = 0;
  // Tests: waits until no connection is served any more (every connection thread has ended and
  // let go of what it held); false when `timeout` passed first.
  virtual bool wait_until_idle(std::chrono::milliseconds timeout) const = 0;
};

}  // namespace norta
