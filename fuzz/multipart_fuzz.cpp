// libFuzzer target: parse_multipart over an in-memory body. The first line of the input is the
// Content-Type value, the rest is the body; Content-Length is the body's size.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "service/multipart_reader.h"

namespace {

class MemoryBodyReader final : public norta::BodyReader {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t line_end = input.find('\n');
  const std::string_view content_type = input.substr(0, line_end);
  const std::string_view body =
      line_end == std::string_view::npos ? std::string_view() : input.substr(line_end + 1);

  MemoryBodyReader reader(body);
  norta::Request request;
  request.method = "POST";
  request.target = "/drafts";
  request.headers = {{"Content-Type", std::string(content_type)},
                     {"Content-Length", std::to_string(body.size())}};
  request.body = &reader;
  try {
    const norta::MultipartForm form = norta::parse_multipart(request);
    // Every file must be a slice of the body the form owns.
    const std::string_view owned = form.body();
    for (const auto& [name, files] : form.files()) {
      for (const auto& file : files) {
        if (file.bytes.data() < owned.data() ||
            file.bytes.data() + file.bytes.size() > owned.data() + owned.size()) {
          __builtin_trap();
        }
      }
    }
  } catch (const std::exception&) {
    // Refusals are expected; crashes, leaks and undefined behaviour are what this looks for.
  }
  return 0;
}
