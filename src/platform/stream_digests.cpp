// MD5 of a stream and of its storage parts in one pass, in portable code: the two digests of each
// 64-byte block are computed side by side, so the processor overlaps their dependency chains and
// both cost little more than one (RFC 1321 for the algorithm).
#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "platform/hashing.h"

namespace norta {
namespace {

using Lane = std::array<std::uint32_t, 4>;
constexpr Lane INITIAL_LANE = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};

constexpr std::uint32_t rotl(std::uint32_t value, int shift) {
  return (value << shift) | (value >> (32 - shift));
}

inline std::uint32_t round_f(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  return z ^ (x & (y ^ z));
}
inline std::uint32_t round_g(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  return y ^ (z & (x ^ y));
}
inline std::uint32_t round_h(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  return x ^ y ^ z;
}
inline std::uint32_t round_i(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  return y ^ (x | ~z);
}

void load_words(const unsigned char* block, std::uint32_t (&x)[16]) {
  for (int i = 0; i < 16; ++i) {
    x[i] = std::uint32_t{block[4 * i]} | std::uint32_t{block[4 * i + 1]} << 8 |
           std::uint32_t{block[4 * i + 2]} << 16 | std::uint32_t{block[4 * i + 3]} << 24;
  }
}

// Written out step by step with plain variables, so that both lanes stay in registers.
// NOLINTBEGIN(cppcoreguidelines-macro-usage)
#define MD5_STEP(round, a, b, c, d, word_and_constant, shift) \
  a = b + rotl(a + round_##round(b, c, d) + (word_and_constant), shift)
#define MD5_STEP2(round, a, b, c, d, word_and_constant, shift) \
  do {                                                         \
    const std::uint32_t wk = (word_and_constant);              \
    MD5_STEP(round, a##0, b##0, c##0, d##0, wk, shift);        \
    MD5_STEP(round, a##1, b##1, c##1, d##1, wk, shift);        \
  } while (false)

// One 64-byte block into one lane.
void transform(Lane& lane, const unsigned char* block) {
  std::uint32_t x[16];
  load_words(block, x);
  std::uint32_t a0 = lane[0], b0 = lane[1], c0 = lane[2], d0 = lane[3];
  MD5_STEP(f, a0, b0, c0, d0, x[0] + 0xd76aa478u, 7);
  MD5_STEP(f, d0, a0, b0, c0, x[1] + 0xe8c7b756u, 12);
  MD5_STEP(f, c0, d0, a0, b0, x[2] + 0x242070dbu, 17);
  MD5_STEP(f, b0, c0, d0, a0, x[3] + 0xc1bdceeeu, 22);
  MD5_STEP(f, a0, b0, c0, d0, x[4] + 0xf57c0fafu, 7);
  MD5_STEP(f, d0, a0, b0, c0, x[5] + 0x4787c62au, 12);
  MD5_STEP(f, c0, d0, a0, b0, x[6] + 0xa8304613u, 17);
  MD5_STEP(f, b0, c0, d0, a0, x[7] + 0xfd469501u, 22);
  MD5_STEP(f, a0, b0, c0, d0, x[8] + 0x698098d8u, 7);
  MD5_STEP(f, d0, a0, b0, c0, x[9] + 0x8b44f7afu, 12);
  MD5_STEP(f, c0, d0, a0, b0, x[10] + 0xffff5bb1u, 17);
  MD5_STEP(f, b0, c0, d0, a0, x[11] + 0x895cd7beu, 22);
  MD5_STEP(f, a0, b0, c0, d0, x[12] + 0x6b901122u, 7);
  MD5_STEP(f, d0, a0, b0, c0, x[13] + 0xfd987193u, 12);
  MD5_STEP(f, c0, d0, a0, b0, x[14] + 0xa679438eu, 17);
  MD5_STEP(f, b0, c0, d0, a0, x[15] + 0x49b40821u, 22);
  MD5_STEP(g, a0, b0, c0, d0, x[1] + 0xf61e2562u, 5);
  MD5_STEP(g, d0, a0, b0, c0, x[6] + 0xc040b340u, 9);
  MD5_STEP(g, c0, d0, a0, b0, x[11] + 0x265e5a51u, 14);
  MD5_STEP(g, b0, c0, d0, a0, x[0] + 0xe9b6c7aau, 20);
  MD5_STEP(g, a0, b0, c0, d0, x[5] + 0xd62f105du, 5);
  MD5_STEP(g, d0, a0, b0, c0, x[10] + 0x02441453u, 9);
  MD5_STEP(g, c0, d0, a0, b0, x[15] + 0xd8a1e681u, 14);
  MD5_STEP(g, b0, c0, d0, a0, x[4] + 0xe7d3fbc8u, 20);
  MD5_STEP(g, a0, b0, c0, d0, x[9] + 0x21e1cde6u, 5);
  MD5_STEP(g, d0, a0, b0, c0, x[14] + 0xc33707d6u, 9);
  MD5_STEP(g, c0, d0, a0, b0, x[3] + 0xf4d50d87u, 14);
  MD5_STEP(g, b0, c0, d0, a0, x[8] + 0x455a14edu, 20);
  MD5_STEP(g, a0, b0, c0, d0, x[13] + 0xa9e3e905u, 5);
  MD5_STEP(g, d0, a0, b0, c0, x[2] + 0xfcefa3f8u, 9);
  MD5_STEP(g, c0, d0, a0, b0, x[7] + 0x676f02d9u, 14);
  MD5_STEP(g, b0, c0, d0, a0, x[12] + 0x8d2a4c8au, 20);
  MD5_STEP(h, a0, b0, c0, d0, x[5] + 0xfffa3942u, 4);
  MD5_STEP(h, d0, a0, b0, c0, x[8] + 0x8771f681u, 11);
  MD5_STEP(h, c0, d0, a0, b0, x[11] + 0x6d9d6122u, 16);
  MD5_STEP(h, b0, c0, d0, a0, x[14] + 0xfde5380cu, 23);
  MD5_STEP(h, a0, b0, c0, d0, x[1] + 0xa4beea44u, 4);
  MD5_STEP(h, d0, a0, b0, c0, x[4] + 0x4bdecfa9u, 11);
  MD5_STEP(h, c0, d0, a0, b0, x[7] + 0xf6bb4b60u, 16);
  MD5_STEP(h, b0, c0, d0, a0, x[10] + 0xbebfbc70u, 23);
  MD5_STEP(h, a0, b0, c0, d0, x[13] + 0x289b7ec6u, 4);
  MD5_STEP(h, d0, a0, b0, c0, x[0] + 0xeaa127fau, 11);
  MD5_STEP(h, c0, d0, a0, b0, x[3] + 0xd4ef3085u, 16);
  MD5_STEP(h, b0, c0, d0, a0, x[6] + 0x04881d05u, 23);
  MD5_STEP(h, a0, b0, c0, d0, x[9] + 0xd9d4d039u, 4);
  MD5_STEP(h, d0, a0, b0, c0, x[12] + 0xe6db99e5u, 11);
  MD5_STEP(h, c0, d0, a0, b0, x[15] + 0x1fa27cf8u, 16);
  MD5_STEP(h, b0, c0, d0, a0, x[2] + 0xc4ac5665u, 23);
  MD5_STEP(i, a0, b0, c0, d0, x[0] + 0xf4292244u, 6);
  MD5_STEP(i, d0, a0, b0, c0, x[7] + 0x432aff97u, 10);
  MD5_STEP(i, c0, d0, a0, b0, x[14] + 0xab9423a7u, 15);
  MD5_STEP(i, b0, c0, d0, a0, x[5] + 0xfc93a039u, 21);
  MD5_STEP(i, a0, b0, c0, d0, x[12] + 0x655b59c3u, 6);
  MD5_STEP(i, d0, a0, b0, c0, x[3] + 0x8f0ccc92u, 10);
  MD5_STEP(i, c0, d0, a0, b0, x[10] + 0xffeff47du, 15);
  MD5_STEP(i, b0, c0, d0, a0, x[1] + 0x85845dd1u, 21);
  MD5_STEP(i, a0, b0, c0, d0, x[8] + 0x6fa87e4fu, 6);
  MD5_STEP(i, d0, a0, b0, c0, x[15] + 0xfe2ce6e0u, 10);
  MD5_STEP(i, c0, d0, a0, b0, x[6] + 0xa3014314u, 15);
  MD5_STEP(i, b0, c0, d0, a0, x[13] + 0x4e0811a1u, 21);
  MD5_STEP(i, a0, b0, c0, d0, x[4] + 0xf7537e82u, 6);
  MD5_STEP(i, d0, a0, b0, c0, x[11] + 0xbd3af235u, 10);
  MD5_STEP(i, c0, d0, a0, b0, x[2] + 0x2ad7d2bbu, 15);
  MD5_STEP(i, b0, c0, d0, a0, x[9] + 0xeb86d391u, 21);
  lane[0] += a0;
  lane[1] += b0;
  lane[2] += c0;
  lane[3] += d0;
}

// The same block into two lanes at once.
void transform_two(Lane& first, Lane& second, const unsigned char* block) {
  std::uint32_t x[16];
  load_words(block, x);
  std::uint32_t a0 = first[0], b0 = first[1], c0 = first[2], d0 = first[3];
  std::uint32_t a1 = second[0], b1 = second[1], c1 = second[2], d1 = second[3];
  MD5_STEP2(f, a, b, c, d, x[0] + 0xd76aa478u, 7);
  MD5_STEP2(f, d, a, b, c, x[1] + 0xe8c7b756u, 12);
  MD5_STEP2(f, c, d, a, b, x[2] + 0x242070dbu, 17);
  MD5_STEP2(f, b, c, d, a, x[3] + 0xc1bdceeeu, 22);
  MD5_STEP2(f, a, b, c, d, x[4] + 0xf57c0fafu, 7);
  MD5_STEP2(f, d, a, b, c, x[5] + 0x4787c62au, 12);
  MD5_STEP2(f, c, d, a, b, x[6] + 0xa8304613u, 17);
  MD5_STEP2(f, b, c, d, a, x[7] + 0xfd469501u, 22);
  MD5_STEP2(f, a, b, c, d, x[8] + 0x698098d8u, 7);
  MD5_STEP2(f, d, a, b, c, x[9] + 0x8b44f7afu, 12);
  MD5_STEP2(f, c, d, a, b, x[10] + 0xffff5bb1u, 17);
  MD5_STEP2(f, b, c, d, a, x[11] + 0x895cd7beu, 22);
  MD5_STEP2(f, a, b, c, d, x[12] + 0x6b901122u, 7);
  MD5_STEP2(f, d, a, b, c, x[13] + 0xfd987193u, 12);
  MD5_STEP2(f, c, d, a, b, x[14] + 0xa679438eu, 17);
  MD5_STEP2(f, b, c, d, a, x[15] + 0x49b40821u, 22);
  MD5_STEP2(g, a, b, c, d, x[1] + 0xf61e2562u, 5);
  MD5_STEP2(g, d, a, b, c, x[6] + 0xc040b340u, 9);
  MD5_STEP2(g, c, d, a, b, x[11] + 0x265e5a51u, 14);
  MD5_STEP2(g, b, c, d, a, x[0] + 0xe9b6c7aau, 20);
  MD5_STEP2(g, a, b, c, d, x[5] + 0xd62f105du, 5);
  MD5_STEP2(g, d, a, b, c, x[10] + 0x02441453u, 9);
  MD5_STEP2(g, c, d, a, b, x[15] + 0xd8a1e681u, 14);
  MD5_STEP2(g, b, c, d, a, x[4] + 0xe7d3fbc8u, 20);
  MD5_STEP2(g, a, b, c, d, x[9] + 0x21e1cde6u, 5);
  MD5_STEP2(g, d, a, b, c, x[14] + 0xc33707d6u, 9);
  MD5_STEP2(g, c, d, a, b, x[3] + 0xf4d50d87u, 14);
  MD5_STEP2(g, b, c, d, a, x[8] + 0x455a14edu, 20);
  MD5_STEP2(g, a, b, c, d, x[13] + 0xa9e3e905u, 5);
  MD5_STEP2(g, d, a, b, c, x[2] + 0xfcefa3f8u, 9);
  MD5_STEP2(g, c, d, a, b, x[7] + 0x676f02d9u, 14);
  MD5_STEP2(g, b, c, d, a, x[12] + 0x8d2a4c8au, 20);
  MD5_STEP2(h, a, b, c, d, x[5] + 0xfffa3942u, 4);
  MD5_STEP2(h, d, a, b, c, x[8] + 0x8771f681u, 11);
  MD5_STEP2(h, c, d, a, b, x[11] + 0x6d9d6122u, 16);
  MD5_STEP2(h, b, c, d, a, x[14] + 0xfde5380cu, 23);
  MD5_STEP2(h, a, b, c, d, x[1] + 0xa4beea44u, 4);
  MD5_STEP2(h, d, a, b, c, x[4] + 0x4bdecfa9u, 11);
  MD5_STEP2(h, c, d, a, b, x[7] + 0xf6bb4b60u, 16);
  MD5_STEP2(h, b, c, d, a, x[10] + 0xbebfbc70u, 23);
  MD5_STEP2(h, a, b, c, d, x[13] + 0x289b7ec6u, 4);
  MD5_STEP2(h, d, a, b, c, x[0] + 0xeaa127fau, 11);
  MD5_STEP2(h, c, d, a, b, x[3] + 0xd4ef3085u, 16);
  MD5_STEP2(h, b, c, d, a, x[6] + 0x04881d05u, 23);
  MD5_STEP2(h, a, b, c, d, x[9] + 0xd9d4d039u, 4);
  MD5_STEP2(h, d, a, b, c, x[12] + 0xe6db99e5u, 11);
  MD5_STEP2(h, c, d, a, b, x[15] + 0x1fa27cf8u, 16);
  MD5_STEP2(h, b, c, d, a, x[2] + 0xc4ac5665u, 23);
  MD5_STEP2(i, a, b, c, d, x[0] + 0xf4292244u, 6);
  MD5_STEP2(i, d, a, b, c, x[7] + 0x432aff97u, 10);
  MD5_STEP2(i, c, d, a, b, x[14] + 0xab9423a7u, 15);
  MD5_STEP2(i, b, c, d, a, x[5] + 0xfc93a039u, 21);
  MD5_STEP2(i, a, b, c, d, x[12] + 0x655b59c3u, 6);
  MD5_STEP2(i, d, a, b, c, x[3] + 0x8f0ccc92u, 10);
  MD5_STEP2(i, c, d, a, b, x[10] + 0xffeff47du, 15);
  MD5_STEP2(i, b, c, d, a, x[1] + 0x85845dd1u, 21);
  MD5_STEP2(i, a, b, c, d, x[8] + 0x6fa87e4fu, 6);
  MD5_STEP2(i, d, a, b, c, x[15] + 0xfe2ce6e0u, 10);
  MD5_STEP2(i, c, d, a, b, x[6] + 0xa3014314u, 15);
  MD5_STEP2(i, b, c, d, a, x[13] + 0x4e0811a1u, 21);
  MD5_STEP2(i, a, b, c, d, x[4] + 0xf7537e82u, 6);
  MD5_STEP2(i, d, a, b, c, x[11] + 0xbd3af235u, 10);
  MD5_STEP2(i, c, d, a, b, x[2] + 0x2ad7d2bbu, 15);
  MD5_STEP2(i, b, c, d, a, x[9] + 0xeb86d391u, 21);
  first[0] += a0;
  first[1] += b0;
  first[2] += c0;
  first[3] += d0;
  second[0] += a1;
  second[1] += b1;
  second[2] += c1;
  second[3] += d1;
}
#undef MD5_STEP2
#undef MD5_STEP
// NOLINTEND(cppcoreguidelines-macro-usage)

// The digest of a lane that has taken every whole block of a message of `length` bytes, whose
// last `tail_size` (< 64) bytes are `tail`.
Md5Digest finish_lane(Lane lane, std::uint64_t length, const unsigned char* tail,
                      std::size_t tail_size) {
  unsigned char padding[128] = {};
  if (tail_size > 0) std::memcpy(padding, tail, tail_size);
  padding[tail_size] = 0x80;
  const std::size_t blocks = tail_size + 1 + 8 <= 64 ? 1 : 2;
  const std::uint64_t bits = length * 8;
  for (int i = 0; i < 8; ++i) {
    padding[blocks * 64 - 8 + i] = static_cast<unsigned char>(bits >> (8 * i));
  }
  for (std::size_t block = 0; block < blocks; ++block) {
    transform(lane, padding + 64 * block);
  }
  Md5Digest digest;
  for (int i = 0; i < 16; ++i) {
    digest[i] = static_cast<unsigned char>(lane[i / 4] >> (8 * (i % 4)));
  }
  return digest;
}

}  // namespace

struct StreamDigests::State {
  Lane content = INITIAL_LANE;
  Lane part = INITIAL_LANE;
};

StreamDigests::StreamDigests(std::uint64_t part_size)
    : part_size_(part_size),
      side_by_side_(part_size > 0 && part_size % 64 == 0),
      state_(std::make_unique<State>()) {
  if (part_size > 0 && !side_by_side_) separate_parts_.emplace(part_size);
}

StreamDigests::~StreamDigests() = default;
StreamDigests::StreamDigests(StreamDigests&&) noexcept = default;
StreamDigests& StreamDigests::operator=(StreamDigests&&) noexcept = default;

void StreamDigests::block(const unsigned char* data) {
  if (side_by_side_) {
    if (in_part_ == part_size_) {
      parts_.push_back(finish_lane(state_->part, in_part_, nullptr, 0));
      state_->part = INITIAL_LANE;
      in_part_ = 0;
    }
    transform_two(state_->content, state_->part, data);
    in_part_ += 64;
  } else {
    transform(state_->content, data);
  }
  total_ += 64;
}

void StreamDigests::update(std::string_view bytes) {
  if (separate_parts_) separate_parts_->update(bytes);
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t left = bytes.size();
  if (buffered_ > 0) {
    const std::size_t take = std::min(left, sizeof buffer_ - buffered_);
    std::memcpy(buffer_ + buffered_, data, take);
    buffered_ += take;
    data += take;
    left -= take;
    if (buffered_ < sizeof buffer_) return;
    block(buffer_);
    buffered_ = 0;
  }
  for (; left >= 64; data += 64, left -= 64) block(data);
  std::memcpy(buffer_, data, left);
  buffered_ = left;
}

FileDigests StreamDigests::finish() {
  FileDigests digests;
  digests.part_size = part_size_;
  if (side_by_side_) {
    if (in_part_ == part_size_) {
      parts_.push_back(finish_lane(state_->part, in_part_, nullptr, 0));
      state_->part = INITIAL_LANE;
      in_part_ = 0;
    }
    if (in_part_ + buffered_ > 0) {
      parts_.push_back(finish_lane(state_->part, in_part_ + buffered_, buffer_, buffered_));
    }
    digests.parts = std::move(parts_);
  } else if (separate_parts_) {
    digests.parts = separate_parts_->finish();
  }
  digests.content = finish_lane(state_->content, total_ + buffered_, buffer_, buffered_);
  return digests;
}

}  // namespace norta
