// A loopback HTTP proxy for tests that tunnels CONNECT requests, the way an office proxy carries
// HTTPS, passes plain-HTTP requests on, and records each request line. Every connection goes to
// one loopback port, whatever host the client names, so a name that resolves nowhere (such as
// "hikoon.test") reaches the server only through the proxy. A plain-HTTP connection carries
// only its first request's line rewritten; tests send one request per proxy connection.
//
//   ConnectProxy proxy(sim.port());
//   set_environment("https_proxy", proxy.url());
//   ... requests to https://hikoon.test:{sim port}/ ...
//   EXPECT_EQ(proxy.requests().front(), "CONNECT hikoon.test:" + port + " HTTP/1.1");
//
// With `require_authentication` every request is answered 407 (Proxy-Authenticate: Basic) and
// closed. With ProxyLogin::kNtlm or kNegotiate the proxy asks for that scheme and keeps the
// connection: a request without its Proxy-Authorization gets the bare challenge, an NTLM
// negotiate message gets a fixed NTLM challenge, and an NTLM authenticate message or any
// Negotiate token is let through (the proxy checks the client answers, not who it is). Threads: one
// accept thread, one thread per connection and one more per tunnel (proxy_listener.h); the
// destructor ends every socket and joins them all.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/proxy_listener.h"

namespace norta::test {

// The login a proxy asks for.
enum class ProxyLogin { kNone, kBasic, kNtlm, kNegotiate };

class ConnectProxy {
 public:
  explicit ConnectProxy(std::uint16_t target_port, bool require_authentication = false);
  ConnectProxy(std::uint16_t target_port, ProxyLogin login);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::uint16_t port() const { return listener_.port(); }
  // "http://127.0.0.1:{port}"
  std::string url() const;
  // The request line of every request received, in order ("CONNECT host:port HTTP/1.1").
  std::vector<std::string> requests() const;
  // The Proxy-Authorization value of every request received, in order ("" where there was none).
  std::vector<std::string> authorizations() const;

 private:
  using Socket = ProxyListener::Socket;
  void serve(const std::shared_ptr<Socket>& client);

  std::uint16_t target_port_;
  ProxyLogin login_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<std::string> authorizations_;
  ProxyListener listener_;  // last: its threads use the members above
};

}  // namespace norta::test
