// libFuzzer target: parse_multipart over an in-memory body, its files written into a folder. The
// first line of the input is the Content-Type value, the rest is the body; Content-Length is the
// body's size. Every file must hold what the reader says (size, MD5, part digests), and a form
// that fails must leave none of its files.
#include <cstddef>
#include <cstdint>

#include "form_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  norta::fuzz::FormInput input(data, size);
  const norta::fuzz::InputFolder folder;
  bool failed = false;
  norta::fuzz::parse_outcome(input.request(), folder.path(), failed);
  if (failed && !folder.empty()) __builtin_trap();
  return 0;
}
