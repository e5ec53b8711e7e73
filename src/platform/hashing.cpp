// The portable half of hashing.h: hex and base64 text, and digests of files read in blocks. The
// digest primitives (Md5, sha1, hmac_sha1_hex) are in posix/ (OpenSSL) and win/ (BCrypt).
#include "platform/hashing.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/files.h"

namespace norta {
namespace {

constexpr std::size_t FILE_BLOCK_BYTES = 1 << 20;

}  // namespace

std::string to_hex(const unsigned char* data, std::size_t size) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string hex(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    hex[2 * i] = DIGITS[data[i] >> 4];
    hex[2 * i + 1] = DIGITS[data[i] & 0x0f];
  }
  return hex;
}

std::string base64_encode(const unsigned char* data, std::size_t size) {
  static constexpr char ALPHABET[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(4 * ((size + 2) / 3));
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const unsigned value = (unsigned{data[i]} << 16) | (unsigned{data[i + 1]} << 8) | data[i + 2];
    out += ALPHABET[(value >> 18) & 63];
    out += ALPHABET[(value >> 12) & 63];
    out += ALPHABET[(value >> 6) & 63];
    out += ALPHABET[value & 63];
  }
  if (i < size) {
    const unsigned value =
        (unsigned{data[i]} << 16) | (i + 1 < size ? unsigned{data[i + 1]} << 8 : 0u);
    out += ALPHABET[(value >> 18) & 63];
    out += ALPHABET[(value >> 12) & 63];
    out += i + 1 < size ? ALPHABET[(value >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string md5_hex(std::string_view data) { return to_hex(md5(data)); }

std::string sha1_hex(std::string_view data) { return to_hex(sha1(data)); }

Md5Digest md5(std::string_view data) {
  Md5 digest;
  digest.update(data);
  return digest.finish();
}

Md5Digest md5_file_range(const std::filesystem::path& path, std::uint64_t offset,
                         std::uint64_t length) {
  FileReader file(path);
  if (offset > 0) file.seek(offset);
  std::vector<unsigned char> block(std::min<std::uint64_t>(FILE_BLOCK_BYTES, length));
  Md5 digest;
  std::uint64_t left = length;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    const std::size_t got = file.read(block.data(), want);
    if (got == 0) {
      throw std::filesystem::filesystem_error("file ended before the expected size", path,
                                              std::make_error_code(std::errc::io_error));
    }
    digest.update(block.data(), got);
    left -= got;
  }
  return digest.finish();
}

FileDigests digest_bytes(std::string_view bytes, std::uint64_t part_size) {
  FileDigests digests;
  digests.part_size = part_size;
  if (part_size > 0) {
    digests.parts.resize(bytes.empty() ? 0 : (bytes.size() - 1) / part_size + 1);
  }
  std::thread parts_thread;
  if (!digests.parts.empty()) {
    parts_thread = std::thread([&digests, bytes, part_size] {
      for (std::size_t i = 0; i < digests.parts.size(); ++i) {
        digests.parts[i] = md5(bytes.substr(i * part_size, part_size));
      }
    });
  }
  digests.content = md5(bytes);
  if (parts_thread.joinable()) parts_thread.join();
  return digests;
}

void PartMd5s::update(std::string_view bytes) {
  while (!bytes.empty()) {
    if (in_part_ == part_size_) {
      done_.push_back(current_.finish());
      current_ = Md5();
      in_part_ = 0;
    }
    const std::size_t take =
        static_cast<std::size_t>(std::min<std::uint64_t>(part_size_ - in_part_, bytes.size()));
    current_.update(bytes.substr(0, take));
    in_part_ += take;
    bytes.remove_prefix(take);
  }
}

std::vector<Md5Digest> PartMd5s::finish() {
  if (in_part_ > 0) done_.push_back(current_.finish());
  in_part_ = 0;
  return std::move(done_);
}

Md5Digest md5_file(const std::filesystem::path& path) {
  return md5_file_range(path, 0, std::filesystem::file_size(path));
}

}  // namespace norta
