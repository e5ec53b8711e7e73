// Requests for route and handler tests, with the body served from a string.
#pragma once

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>

#include "service/request.h"

namespace norta::test {

class StringBodyReader final : public BodyReader {
 public:
  explicit StringBodyReader(std::string body) : body_(std::move(body)) {}
  std::size_t read_some(char* destination, std::size_t size) override {
    const std::size_t count = std::min(size, body_.size() - position_);
    std::memcpy(destination, body_.data() + position_, count);
    position_ += count;
    return count;
  }
  std::size_t bytes_read() const { return position_; }

 private:
  std::string body_;
  std::size_t position_ = 0;
};

// A request with its own body reader; keep it alive while the request is used.
struct FakeRequest {
  FakeRequest(std::string method, std::string target, std::initializer_list<Header> headers = {},
              std::string body = {})
      : reader(std::move(body)) {
    request.method = std::move(method);
    request.target = std::move(target);
    request.headers = headers;
    request.body = &reader;
  }
  FakeRequest(const FakeRequest&) = delete;
  FakeRequest& operator=(const FakeRequest&) = delete;

  StringBodyReader reader;
  Request request;
};

}  // namespace norta::test
