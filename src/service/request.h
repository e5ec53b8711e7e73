// A parsed request as the routes see it, independent of the socket.
//
// The HTTP layer parses the request line and header, then hands the route a Request whose body
// has not been read yet: a route reads it through `body` (the layer sends the interim 100
// answer before the first read when the client asked for one). A route that answers without
// reading the whole body makes the layer close the connection after the answer.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norta {

struct Header {
  std::string name;
  std::string value;
};

class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads at most `size` bytes of the body into `destination`; returns 0 once the declared
  // length has been read or the client closed the connection early. Throws on a read failure
  // or time-out. Never reads past the declared Content-Length.
  virtual std::size_t read_some(char* destination, std::size_t size) = 0;
};

struct Request {
  std::string method;     // as received, such as "GET"
  std::string target;     // the request target as received
  unsigned version = 11;  // 10 or 11
  // In the order received, except that repeated names stand together where the first of them
  // stood (so the first of each name is still the first).
  std::vector<Header> headers;
  BodyReader* body = nullptr;  // never null for requests from the layer

  // The value of the first header of that name (compared without regard to case).
  std::optional<std::string_view> header(std::string_view name) const;
};

}  // namespace norta
