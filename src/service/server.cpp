// The loopback server: the accept loop, which drains each batch of queued connections into a
// BatchWindow, judges what it keeps by one owner check and gives it threads (the pieces of that
// admission are in admission.h).
#include "service/server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "common/errors.h"
#include "platform/descriptor_limit.h"
#include "platform/peer_user.h"
#include "platform/queued_accept.h"
#include "platform/socket_options.h"
#include "service/admission.h"
#include "service/connection_ends.h"
#include "service/connector.h"
#include "service/http_session.h"
#include "service/routes.h"

namespace norta {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace admission;

// Every request of another user's connection: its header is read, its body never.
Response refuse_other_user(const Request& request) {
  return refuse_request(request, 403, OTHER_USER_REFUSED);
}

// What every connection thread shares; each holds it alive for as long as it runs.
struct ConnectionContext {
  Server::Handler handler;
  Server::Handler refusal = refuse_other_user;  // for connections of another user
  std::vector<std::string> web_origins;
  SessionOptions session;
  SessionOptions refusal_session;  // another user's connection: one answer, then closed
};

// How long the accept loop rests after a failed accept (out of descriptors, most often) before
// it accepts again.
constexpr auto ACCEPT_RETRY_DELAY = std::chrono::milliseconds(20);

void serve(Connection& connection, const ConnectionContext& context, bool from_user) {
  try {
    const Server::Handler& handler = from_user ? context.handler : context.refusal;
    serve_connection(connection.stream, connection.io_context, handler, context.web_origins,
                     from_user ? context.session : context.refusal_session, &connection.idle);
  } catch (...) {
    // Nothing is logged; the connection just ends.
  }
}

void close(Connection& connection) {
  boost::system::error_code ignored;
  connection.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  connection.stream.close();
}

class AsioServer final : public Server {
 public:
  AsioServer(const Settings& settings, const ServerOptions& options)
      : acceptor_(io_context_),
        retry_timer_(io_context_),
        accept_fault_(options.accept_fault),
        owner_check_(options.owner_check) {
    try {
      const tcp::endpoint endpoint(asio::ip::make_address(settings.listen_host), settings.port);
      acceptor_.open(endpoint.protocol());
      acceptor_.set_option(tcp::acceptor::reuse_address(listener_reuses_address()));
      acceptor_.bind(endpoint);
      acceptor_.listen();
      // Lets the accept loop take what is queued without waiting (asynchronous accepts are
      // unaffected).
      acceptor_.non_blocking(true);
      port_ = acceptor_.local_endpoint().port();
      protocol_ = endpoint.protocol();
    } catch (const boost::system::system_error& error) {
      throw std::system_error(
          error.code().value(), std::system_category(),
          "cannot listen on " + settings.listen_host + ":" + std::to_string(settings.port));
    }
  }

  ~AsioServer() override {
    asio::post(io_context_, [this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      retry_timer_.cancel();
    });
    if (thread_.joinable()) thread_.join();
    if (closer_.joinable()) closer_.join();
  }

  void run(std::shared_ptr<const ConnectionContext> context) {
    context_ = std::move(context);
    accept_next();
    thread_ = std::thread([this] {
      // Every handler catches its own failures; should one still escape, serving goes on.
      for (int restarts = 0;; ++restarts) {
        try {
          io_context_.run();
          return;
        } catch (...) {
          if (restarts > 1000) return;
          io_context_.restart();
        }
      }
    });
  }

  std::uint16_t port() const override { return port_; }
  TcpEndpoint listener() const {
    boost::system::error_code ignored;
    return endpoint_of(acceptor_.local_endpoint(ignored));
  }

  bool wait_until_idle(std::chrono::milliseconds timeout) const override {
    return table_->wait_until_idle(timeout);
  }

 private:
  // Each step of the accept loop catches everything: a failure (no descriptor for the socket or
  // the connection's io_context, no memory, no thread) closes that one connection and the loop
  // goes on, so the process never ends with uploads in flight.
  void accept_next() {
    try {
      auto connection = std::make_shared<Connection>();
      acceptor_.async_accept(connection->stream.socket(),
                             [this, connection](boost::system::error_code error) {
                               if (!acceptor_.is_open()) return;
                               accepted(connection, error);
                             });
    } catch (...) {
      recover();
    }
  }

  // After the first accept of a batch: the connections already queued behind it are accepted
  // too, without waiting; what the batch keeps is judged by one owner check and admitted.
  void accepted(const std::shared_ptr<Connection>& first, boost::system::error_code error) {
    std::vector<BatchWindow::Kept> batch;
    SocketsToClose given_up;
    bool failed = true;
    bool flood = false;
    try {
      if (!with_fault(error)) {
        BatchWindow window([table = table_.get()] { return table->room(); });
        const bool sent = has_waiting_bytes(first->stream.socket().native_handle());
        if (auto surplus = window.offer({first, std::nullopt, sent})) {
          BatchWindow::close_surplus(*surplus);
        }
        failed = !accept_queued(window, given_up, flood);
        batch = window.take();
      }
    } catch (...) {
    }
    if (std::none_of(batch.begin(), batch.end(),
                     [&first](const auto& kept) { return kept.connection == first; })) {
      boost::system::error_code ignored;
      first->stream.socket().close(ignored);
    }
    // The connections whose request has arrived first, so that a request waits for no silent
    // connection of a flood: neither for the setting up of those kept (about 4 ms each under
    // wine, where each io_context starts a timer thread) nor for the closing of those given up.
    // A flood's silent connections and closing are left to a thread of their own while accepting
    // goes on, so that the next request does not wait for them either.
    admit_group(batch, true);
    if (flood) {
      finish_flood(std::move(batch), std::move(given_up));
    } else {
      admit_group(batch, false);
      given_up.close_all();
    }
    if (failed) {
      recover();
    } else {
      accept_next();
    }
  }

  // What a flood leaves once its requests are admitted: its silent connections kept, to admit,
  // and the sockets it gave up, to close.
  struct FloodRest {
    FloodRest(std::vector<BatchWindow::Kept> kept, SocketsToClose to_close)
        : batch(std::move(kept)), given_up(std::move(to_close)) {}
    FloodRest(const FloodRest&) = delete;
    FloodRest& operator=(const FloodRest&) = delete;

    std::vector<BatchWindow::Kept> batch;
    SocketsToClose given_up;

    ~FloodRest() {
      // Sockets never made into Connections (the work never ran) are closed.
      for (const BatchWindow::Kept& kept : batch) {
        if (kept.native) close_native_socket(*kept.native);
      }
    }
  };

  // Finishes a flood on the closer thread (once the previous flood's is done), or here when no
  // thread can be had.
  void finish_flood(std::vector<BatchWindow::Kept> batch, SocketsToClose given_up) {
    auto rest = std::make_shared<FloodRest>(std::move(batch), std::move(given_up));
    try {
      if (closer_.joinable()) closer_.join();
      closer_ = std::thread([this, rest] { finish(*rest); });
      return;
    } catch (...) {
    }
    finish(*rest);
  }

  void finish(FloodRest& rest) {
    admit_group(rest.batch, false);
    rest.given_up.close_all();
  }

  // An accept's result, or the error the test hook puts in its place (a throw propagates).
  bool with_fault(std::error_code error) {
    if (!error && accept_fault_) error = accept_fault_();
    return static_cast<bool>(error);
  }

  // Accepts what is queued, up to ACCEPT_BATCH_LIMIT, into `window`; the bare sockets it gives up
  // go to `given_up`. False when an accept failed (the loop recovers before it accepts again). A
  // long batch is a flood (`flood` is set): after DRAIN_ALONE connections, DRAIN_HELPERS threads
  // join this one until the queue is empty. Under wine every accept waits on a round trip to the
  // wine server, and the threads overlap those waits (four threads drain a queue of 2,000 two to
  // three times as fast as one).
  bool accept_queued(BatchWindow& window, SocketsToClose& given_up, bool& flood) {
    struct Drain {
      std::mutex mutex;
      std::size_t accepted = 1;
      std::atomic<bool> over = false;
      bool failed = false;
    } drain;
    // One connection of the batch; false when the batch is over.
    const auto step = [&]() -> bool {
      std::optional<NativeSocket> native;
      try {
        if (drain.over) return false;
        std::error_code error;
        native = accept_queued_connection(acceptor_.native_handle(), error);
        const bool sent = native && has_waiting_bytes(*native);
        std::optional<BatchWindow::Kept> surplus;
        {
          const std::lock_guard lock(drain.mutex);
          if (!native && !error) {
            drain.over = true;
            return false;
          }
          if (with_fault(error)) {
            drain.failed = true;
            drain.over = true;
          } else {
            if (++drain.accepted >= ACCEPT_BATCH_LIMIT) drain.over = true;
            surplus = window.offer({nullptr, std::exchange(native, std::nullopt), sent});
            if (surplus && surplus->native) given_up.add(*std::exchange(surplus->native, {}));
          }
        }
        if (native) close_native_socket(*native);
        // Only the batch's first connection is given up with a Connection of its own.
        if (surplus) BatchWindow::close_surplus(*surplus);
      } catch (...) {
        if (native) close_native_socket(*native);
        const std::lock_guard lock(drain.mutex);
        drain.failed = true;
        drain.over = true;
      }
      return !drain.over;
    };
    std::size_t alone = 0;
    while (alone < DRAIN_ALONE && step()) ++alone;
    if (alone == DRAIN_ALONE) {
      flood = true;
      run_beside(DRAIN_HELPERS, step);
    }
    const std::lock_guard lock(drain.mutex);
    return !drain.failed;
  }

  // After a failed accept: an idle connection gives back its descriptors (running out of them is
  // the usual cause), and accepting resumes after a short wait instead of spinning.
  void recover() {
    try {
      const bool taken_back = table_->take_back_idle();
      retry_timer_.expires_after(taken_back ? ACCEPT_RETRY_DELAY / 10 : ACCEPT_RETRY_DELAY);
      retry_timer_.async_wait([this](boost::system::error_code timer_error) {
        if (!timer_error && acceptor_.is_open()) accept_next();
      });
    } catch (...) {
    }
  }

  // Whose connection each one is, told as it is accepted: the system names the client's owner
  // only while the client's socket is open, and a page may send a small request whole and go away
  // at once. From here on, what the client does no longer changes how its request is served.
  std::vector<bool> from_current_user(const std::vector<std::shared_ptr<Connection>>& batch) {
    std::vector<bool> from_user(batch.size(), false);
    try {
      std::vector<ConnectionEnds> ends;
      std::vector<std::size_t> places;
      for (std::size_t i = 0; i < batch.size(); ++i) {
        if (auto known = ends_of(batch[i]->stream.socket())) {
          ends.push_back(*known);
          places.push_back(i);
        }
      }
      if (ends.empty()) return from_user;
      const std::vector<bool> verdicts =
          owner_check_ ? owner_check_(ends) : connections_from_current_user(ends);
      if (verdicts.size() != ends.size()) return from_user;
      for (std::size_t i = 0; i < places.size(); ++i) from_user[places[i]] = verdicts[i];
    } catch (...) {
      std::fill(from_user.begin(), from_user.end(), false);
    }
    return from_user;
  }

  // Admits the connections a batch kept whose request has arrived (`sent`) or the silent ones:
  // made into Connections, judged by one owner check and given threads.
  void admit_group(std::vector<BatchWindow::Kept>& batch, bool sent) {
    std::vector<BatchWindow::Kept*> members;
    for (BatchWindow::Kept& kept : batch) {
      if (kept.sent == sent) members.push_back(&kept);
    }
    std::vector<std::shared_ptr<Connection>> made(members.size());
    // A flood's are set up on several threads, as the flood was drained.
    for_each_beside(members.size(), DRAIN_SETUP_ALONE,
                    [&](std::size_t i) { made[i] = connection_of(*members[i]); });
    std::vector<std::shared_ptr<Connection>> group;
    for (auto& connection : made) {
      if (connection) group.push_back(std::move(connection));
    }
    if (group.empty()) return;
    const std::vector<bool> from_user = from_current_user(group);
    for (std::size_t i = 0; i < group.size(); ++i) {
      // Busy from the start: never taken back before its thread reads the request.
      if (sent) (void)group[i]->idle.leave();
      admit(group[i], from_user[i]);
    }
  }

  // The Connection of a kept connection, made for it when it is a bare socket; nullptr, the socket
  // closed, when it cannot be made.
  std::shared_ptr<Connection> connection_of(BatchWindow::Kept& kept) {
    try {
      if (kept.native) {
        auto connection = std::make_shared<Connection>();
        boost::system::error_code error;
        connection->stream.socket().assign(protocol_, *kept.native, error);
        if (error) {
          BatchWindow::close_surplus(kept);
          return nullptr;
        }
        kept.native.reset();
        kept.connection = std::move(connection);
      }
      return kept.connection;
    } catch (...) {
      // No memory or no handle for its io_context: closed unanswered.
      BatchWindow::close_surplus(kept);
      return nullptr;
    }
  }

  void admit(const std::shared_ptr<Connection>& connection, bool from_user) {
    if (!table_->admit(connection)) {
      // Every slot serves a request: closed at once, no thread.
      boost::system::error_code ignored;
      connection->stream.socket().close(ignored);
      return;
    }
    table_->thread_starting();
    try {
      std::thread([connection = connection, context = context_, table = table_,
                   from_user]() mutable {
        serve(*connection, *context, from_user);
        // The slot is free before the client sees the connection end.
        table->remove(connection.get());
        close(*connection);
        connection.reset();
        context.reset();
        table->thread_ended();
      }).detach();
    } catch (...) {
      // No thread for it: the connection closes unanswered when `connection` goes.
      table_->remove(connection.get());
      table_->thread_ended();
    }
  }

  asio::io_context io_context_{1};
  tcp::acceptor acceptor_;
  asio::steady_timer retry_timer_;
  std::uint16_t port_ = 0;
  tcp protocol_ = tcp::v4();
  std::function<std::error_code()> accept_fault_;
  std::function<std::vector<bool>(std::span<const ConnectionEnds>)> owner_check_;
  std::shared_ptr<const ConnectionContext> context_;
  std::shared_ptr<ConnectionTable> table_ = std::make_shared<ConnectionTable>();
  std::thread thread_;
  std::thread closer_;  // finishes the last flood (finish_flood)
};

std::unique_ptr<Server> start_server(const Settings& settings,
                                     const std::function<Server::Handler(std::uint16_t)>& make,
                                     const ServerOptions& options) {
  // Each connection costs a few descriptors; the soft limit (1024 on many systems) would stop
  // accepting long before the connection cap does under a browser's and other programs' load.
  raise_descriptor_limit();
  auto server = std::make_unique<AsioServer>(settings, options);
  // Before the first connection: opened while descriptors are plentiful, so that the owner check
  // works when they run out.
  prepare_owner_check(server->listener());
  auto context = std::make_shared<ConnectionContext>();
  context->handler = make(server->port());
  context->web_origins = settings.web_origins;
  context->session.idle_timeout = options.idle_timeout;
  context->refusal_session = context->session;
  context->refusal_session.single_request = true;
  server->run(std::move(context));
  return server;
}

}  // namespace

std::unique_ptr<Server> Server::start(const Settings& settings) {
  return start(settings, ServerOptions{});
}

std::unique_ptr<Server> Server::start(const Settings& settings, const ServerOptions& options) {
  return start(std::make_shared<RouteContext>(settings), options);
}

std::unique_ptr<Server> Server::start(std::shared_ptr<RouteContext> context,
                                      const ServerOptions& options) {
  const Settings settings = context->settings;
  return start_server(
      settings,
      [&context](std::uint16_t port) -> Handler {
        auto connector = std::make_shared<const Connector>(std::move(context), port);
        return [connector](const Request& request) { return connector->handle(request); };
      },
      options);
}

std::unique_ptr<Server> Server::start(const Settings& settings, Handler handler,
                                      const ServerOptions& options) {
  return start_server(
      settings, [&handler](std::uint16_t) { return std::move(handler); }, options);
}

}  // namespace norta
