// The input of the form targets: its first line is the Content-Type value, the rest the body of a
// POST "/drafts" whose Content-Length is the body's size.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "service/multipart_reader.h"

namespace norta::fuzz {

class MemoryBodyReader final : public BodyReader {
 public:
  explicit MemoryBodyReader(std::string_view body) : body_(body) {}
  std::size_t read_some(char* destination, std::size_t size) override {
    const std::size_t count = std::min(size, body_.size());
    std::memcpy(destination, body_.data(), count);
    body_.remove_prefix(count);
    return count;
  }

 private:
  std::string_view body_;
};

// Holds the body reader that its request reads from: neither copied nor moved.
class FormInput {
 public:
  FormInput(const std::uint8_t* data, std::size_t size)
      : FormInput(std::string_view(reinterpret_cast<const char*>(data), size)) {}
  FormInput(const FormInput&) = delete;
  FormInput& operator=(const FormInput&) = delete;

  Request& request() { return request_; }

 private:
  explicit FormInput(std::string_view input)
      : line_end_(input.find('\n')),
        reader_(line_end_ == std::string_view::npos ? std::string_view()
                                                    : input.substr(line_end_ + 1)) {
    const std::string_view content_type = input.substr(0, line_end_);
    const std::size_t body_size =
        line_end_ == std::string_view::npos ? 0 : input.size() - line_end_ - 1;
    request_.method = "POST";
    request_.target = "/drafts";
    request_.headers = {{"Content-Type", std::string(content_type)},
                        {"Content-Length", std::to_string(body_size)}};
    request_.body = &reader_;
  }

  std::size_t line_end_;
  MemoryBodyReader reader_;
  Request request_;
};

}  // namespace norta::fuzz
