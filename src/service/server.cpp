#include "service/server.h"

#include <algorithm>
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
#include "platform/peer_user.h"
#include "platform/socket_options.h"
#include "service/connector.h"
#include "service/http_session.h"
#include "service/routes.h"

namespace norta {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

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
};

// One accepted connection with its private io_context, owned by its thread.
struct Connection {
  asio::io_context io_context{1};
  boost::beast::tcp_stream stream{io_context};
};

TcpEndpoint endpoint_of(const tcp::endpoint& endpoint) {
  TcpEndpoint out;
  out.port = endpoint.port();
  asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), out.address.begin());
  } else {
    const auto bytes = address.to_v6().to_bytes();
    std::copy(bytes.begin(), bytes.end(), out.address.begin());
    out.v6 = true;
  }
  return out;
}

bool from_current_user(const tcp::socket& socket) {
  boost::system::error_code remote_error;
  boost::system::error_code local_error;
  const tcp::endpoint remote = socket.remote_endpoint(remote_error);
  const tcp::endpoint local = socket.local_endpoint(local_error);
  if (remote_error || local_error) return false;
  return connection_from_current_user(endpoint_of(remote), endpoint_of(local));
}

void serve(Connection& connection, const ConnectionContext& context, bool from_user) {
  try {
    const Server::Handler& handler = from_user ? context.handler : context.refusal;
    serve_connection(connection.stream, connection.io_context, handler, context.web_origins,
                     context.session);
  } catch (...) {
    // Nothing is logged; the connection just ends.
  }
  boost::system::error_code ignored;
  connection.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  connection.stream.close();
}

class AsioServer final : public Server {
 public:
  explicit AsioServer(const Settings& settings)
      : acceptor_(io_context_), retry_timer_(io_context_) {
    try {
      const tcp::endpoint endpoint(asio::ip::make_address(settings.listen_host), settings.port);
      acceptor_.open(endpoint.protocol());
      acceptor_.set_option(tcp::acceptor::reuse_address(listener_reuses_address()));
      acceptor_.bind(endpoint);
      acceptor_.listen();
      port_ = acceptor_.local_endpoint().port();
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
  }

  void run(std::shared_ptr<const ConnectionContext> context) {
    context_ = std::move(context);
    accept_next();
    thread_ = std::thread([this] { io_context_.run(); });
  }

  std::uint16_t port() const override { return port_; }

 private:
  void accept_next() {
    auto connection = std::make_shared<Connection>();
    acceptor_.async_accept(
        connection->stream.socket(), [this, connection](boost::system::error_code error) {
          if (!acceptor_.is_open()) return;
          if (error) {
            // Out of descriptors or similar: wait a little instead of spinning.
            retry_timer_.expires_after(std::chrono::milliseconds(50));
            retry_timer_.async_wait([this](boost::system::error_code timer_error) {
              if (!timer_error && acceptor_.is_open()) accept_next();
            });
            return;
          }
          // Whose connection it is, told as it is accepted: the system's table names the
          // client's owner only while the client's socket is open, and a page may send a small
          // request whole and go away at once. From here on, what the client does no longer
          // changes how its request is served.
          launch(connection, from_current_user(connection->stream.socket()));
          accept_next();
        });
  }

  void launch(const std::shared_ptr<Connection>& connection, bool from_user) {
    try {
      std::thread([connection, context = context_, from_user] {
        serve(*connection, *context, from_user);
      }).detach();
    } catch (const std::system_error&) {
      // No thread for it: the connection closes unanswered when `connection` goes.
    }
  }

  asio::io_context io_context_{1};
  tcp::acceptor acceptor_;
  asio::steady_timer retry_timer_;
  std::uint16_t port_ = 0;
  std::shared_ptr<const ConnectionContext> context_;
  std::thread thread_;
};

std::unique_ptr<Server> start_server(const Settings& settings,
                                     const std::function<Server::Handler(std::uint16_t)>& make,
                                     const ServerOptions& options) {
  auto server = std::make_unique<AsioServer>(settings);
  auto context = std::make_shared<ConnectionContext>();
  context->handler = make(server->port());
  context->web_origins = settings.web_origins;
  context->session.idle_timeout = options.idle_timeout;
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
