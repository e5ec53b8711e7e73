/*
 * Writes a form POST by hand on a blocking socket, so that the test decides when the rest of the
 * body arrives and how the connection ends.
 */
#include "support/leaving_page.h"

#include <boost/asio/write.hpp>

#include "support/release_form.h"

namespace norta::test {

LeavingPage::LeavingPage(std::uint16_t port, std::string_view target, std::string body,
                         std::string_view origin)
    : body_(std::move(body)) {
  std::string head = "POST " + std::string(target) +
                     " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (!origin.empty()) head += "Origin: " + std::string(origin) + "\r\n";
  // The length announced is that of the whole body, so the server still expects bytes after the
  // first half. A 5-byte body goes out as 2 bytes, then 3.
  head += "Content-Type: " + form_content_type() +
          "\r\nContent-Length: " + std::to_string(body_.size()) + "\r\n\r\n";
  socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  boost::asio::write(socket_, boost::asio::buffer(head + body_.substr(0, body_.size() / 2)));
}

void LeavingPage::send_rest() {
  boost::asio::write(socket_, boost::asio::buffer(body_.substr(body_.size() / 2)));
}

void LeavingPage::leave(bool reset) {
  if (reset) socket_.set_option(boost::asio::socket_base::linger(true, 0));
  socket_.close();
}

}  // namespace norta::test
