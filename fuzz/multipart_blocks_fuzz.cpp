// libFuzzer target: the form reader must not depend on how the body arrives. The first byte of the
// input seeds the block sizes (1 byte to 1 MiB); the rest is a multipart_fuzz input. The body is
// parsed as the reader asks for it, then in the seeded blocks; both must give the same fields,
// the same files (bytes and digests) and the same failure.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "form_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint64_t seed = 0x9e3779b97f4a7c15ULL * (data[0] + 1);
  bool whole_failed = false;
  bool cut_failed = false;
  std::vector<std::string> whole;
  std::vector<std::string> cut;
  {
    norta::fuzz::FormInput input(data + 1, size - 1);
    const norta::fuzz::InputFolder folder;
    whole = norta::fuzz::parse_outcome(input.request(), folder.path(), whole_failed);
  }
  {
    norta::fuzz::FormInput input(data + 1, size - 1, seed);
    const norta::fuzz::InputFolder folder;
    cut = norta::fuzz::parse_outcome(input.request(), folder.path(), cut_failed);
  }
  if (whole != cut || whole_failed != cut_failed) __builtin_trap();
  return 0;
}
