// The digests a file upload carries: plain values, computed by platform/hashing.h.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace norta {

using Md5Digest = std::array<unsigned char, 16>;

// The MD5 of a file's whole content and, when `part_size` is not 0, of each consecutive slice of
// `part_size` bytes (the last one shorter), in order: what the object storage upload of that file
// sends, so that it never reads the file to hash it.
struct FileDigests {
  Md5Digest content{};
  std::uint64_t part_size = 0;
  std::vector<Md5Digest> parts;
};

}  // namespace norta
