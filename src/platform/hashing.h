// Message digests and HMAC (OpenSSL libcrypto on Linux, BCrypt on Windows): MD5, SHA-1, HMAC-SHA1,
// and MD5 of a file or a byte range of one, read in blocks and never whole.
//
//   std::string hex = md5_hex("abc");               // "900150983cd24fb0d6963f7d28e17f72"
//   Md5 md5; md5.update(a); md5.update(b); Digest d = md5.finish();
//   std::string file_md5 = to_hex(md5_file("take.wav"));
//
// Every function is safe to call from any thread; an `Md5` object is used by one thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/digests.h"

namespace norta {

using Sha1Digest = std::array<unsigned char, 20>;

// Lower-case hex of raw bytes.
std::string to_hex(const unsigned char* data, std::size_t size);
template <std::size_t N>
std::string to_hex(const std::array<unsigned char, N>& digest) {
  return to_hex(digest.data(), N);
}

// Standard base64 with padding ("+" and "/").
std::string base64_encode(const unsigned char* data, std::size_t size);
template <std::size_t N>
std::string base64_encode(const std::array<unsigned char, N>& digest) {
  return base64_encode(digest.data(), N);
}

// An incremental MD5.
class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(Md5&&) noexcept;
  Md5& operator=(Md5&&) noexcept;

  void update(const void* data, std::size_t size);
  void update(std::string_view data) { update(data.data(), data.size()); }
  // Ends the digest; the object must not be updated afterwards.
  Md5Digest finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

Md5Digest md5(std::string_view data);
std::string md5_hex(std::string_view data);
Sha1Digest sha1(std::string_view data);
std::string sha1_hex(std::string_view data);
// HMAC-SHA1 of `message` under `key` (both taken as bytes), as lower-case hex.
std::string hmac_sha1_hex(std::string_view key, std::string_view message);

// MD5 of `length` bytes of `path` starting at `offset`, read in blocks. Throws
// std::runtime_error with the file system's description when the file cannot be opened or is
// shorter than the range.
Md5Digest md5_file_range(const std::filesystem::path& path, std::uint64_t offset,
                         std::uint64_t length);
// MD5 of the whole file, read in blocks.
Md5Digest md5_file(const std::filesystem::path& path);

// The MD5s of consecutive slices of `part_size` bytes (not 0) of a stream fed in pieces of any
// size: FileDigests::parts computed as the bytes go by.
//
//   PartMd5s parts(8 << 20);
//   parts.update(block);  // as often as blocks come
//   std::vector<Md5Digest> digests = parts.finish();  // the last slice may be shorter
class PartMd5s {
 public:
  explicit PartMd5s(std::uint64_t part_size) : part_size_(part_size) {}

  void update(std::string_view bytes);
  // One digest per slice begun; none for an empty stream. The object must not be used afterwards.
  std::vector<Md5Digest> finish();

 private:
  std::uint64_t part_size_;
  std::uint64_t in_part_ = 0;  // bytes of the current slice hashed so far
  Md5 current_;
  std::vector<Md5Digest> done_;
};

// FileDigests of a stream fed in pieces of any size, in one pass: the MD5 of the whole and, when
// `part_size` is not 0, of each consecutive slice of `part_size` bytes. For part sizes that are a
// multiple of 64 (every storage part size) the two digests of each block are computed side by
// side, at little more than the cost of one.
//
//   StreamDigests digests(8 << 20);
//   digests.update(block);  // as often as blocks come
//   FileDigests done = digests.finish();  // the object must not be used afterwards
class StreamDigests {
 public:
  explicit StreamDigests(std::uint64_t part_size);
  ~StreamDigests();
  StreamDigests(StreamDigests&&) noexcept;
  StreamDigests& operator=(StreamDigests&&) noexcept;

  void update(std::string_view bytes);
  FileDigests finish();

 private:
  struct State;
  void block(const unsigned char* data);

  std::uint64_t part_size_;
  bool side_by_side_;
  std::unique_ptr<State> state_;
  std::optional<PartMd5s> separate_parts_;  // for a part size that is not a multiple of 64
  std::uint64_t total_ = 0;                 // bytes of whole blocks taken
  std::uint64_t in_part_ = 0;               // of them, in the current part
  std::vector<Md5Digest> parts_;
  unsigned char buffer_[64] = {};
  std::size_t buffered_ = 0;
};

// The digests of `bytes`, each byte hashed once for the content and once for its part; the part
// digests are computed on a second thread while the calling thread hashes the content.
FileDigests digest_bytes(std::string_view bytes, std::uint64_t part_size);

}  // namespace norta
