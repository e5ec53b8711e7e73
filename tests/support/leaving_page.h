// A page's POST over a socket of its own, sent in two halves, that the page then leaves without
// reading the answer: with an orderly close (FIN) or an abortive one (RST). For the tests of what
// the service does with a request whose page went away.
//
//   test::LeavingPage page(port, "/drafts?requestId=r1", test::release_form());
//   ... wait until the route has taken the request ...
//   page.send_rest();
//   page.leave(/*reset=*/false);
//
// One thread; throws boost::system::system_error when the connection fails.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>
#include <string_view>

namespace norta::test {

class LeavingPage {
 public:
  // Connects to 127.0.0.1:`port` and sends the head of a form POST to `target` (with an Origin
  // header when `origin` is given) and the first half of `body`.
  LeavingPage(std::uint16_t port, std::string_view target, std::string body,
              std::string_view origin = {});
  LeavingPage(const LeavingPage&) = delete;
  LeavingPage& operator=(const LeavingPage&) = delete;

  // Sends the second half of the body.
  void send_rest();
  // Closes the connection, with a reset when `reset`.
  void leave(bool reset);

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_{io_};
  std::string body_;
};

}  // namespace norta::test
