// libFuzzer target: parse_multipart over an in-memory body. The first line of the input is the
// Content-Type value, the rest is the body; Content-Length is the body's size.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "form_input.h"
#include "service/multipart_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  norta::fuzz::FormInput input(data, size);
  norta::Request& request = input.request();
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
