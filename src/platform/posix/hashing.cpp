#include "platform/hashing.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <system_error>

namespace norta {
namespace {

constexpr std::size_t FILE_BLOCK_BYTES = 1 << 20;

[[noreturn]] void raise_crypto_failure() { throw std::runtime_error("digest computation failed"); }

[[noreturn]] void raise_file_failure(int error, const std::filesystem::path& path) {
  throw std::system_error(error, std::generic_category(), path.string());
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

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
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

struct Md5::Context {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

Md5::Md5() : context_(std::make_unique<Context>()) {
  if (!context_->ctx || EVP_DigestInit_ex(context_->ctx.get(), EVP_md5(), nullptr) != 1) {
    raise_crypto_failure();
  }
}
Md5::~Md5() = default;
Md5::Md5(Md5&&) noexcept = default;
Md5& Md5::operator=(Md5&&) noexcept = default;

void Md5::update(const void* data, std::size_t size) {
  if (EVP_DigestUpdate(context_->ctx.get(), data, size) != 1) raise_crypto_failure();
}

Md5Digest Md5::finish() {
  Md5Digest digest{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(context_->ctx.get(), digest.data(), &size) != 1 || size != digest.size()) {
    raise_crypto_failure();
  }
  return digest;
}

Md5Digest md5(std::string_view data) {
  Md5 digest;
  digest.update(data);
  return digest.finish();
}

std::string md5_hex(std::string_view data) { return to_hex(md5(data)); }

Sha1Digest sha1(std::string_view data) {
  Sha1Digest digest{};
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha1(), nullptr) != 1) {
    raise_crypto_failure();
  }
  return digest;
}

std::string sha1_hex(std::string_view data) { return to_hex(sha1(data)); }

std::string hmac_sha1_hex(std::string_view key, std::string_view message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), out,
           &size) == nullptr) {
    raise_crypto_failure();
  }
  return to_hex(out, size);
}

Md5Digest md5_file_range(const std::filesystem::path& path, std::uint64_t offset,
                         std::uint64_t length) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) raise_file_failure(errno, path);
  if (offset > 0 && fseeko(file.get(), static_cast<off_t>(offset), SEEK_SET) != 0) {
    raise_file_failure(errno, path);
  }
  std::vector<unsigned char> block(std::min<std::uint64_t>(FILE_BLOCK_BYTES, length));
  Md5 digest;
  std::uint64_t left = length;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    const std::size_t got = std::fread(block.data(), 1, want, file.get());
    if (got == 0) {
      if (std::ferror(file.get())) raise_file_failure(errno, path);
      throw std::runtime_error("file ended before the expected size: " + path.string());
    }
    digest.update(block.data(), got);
    left -= got;
  }
  return digest.finish();
}

Md5Digest md5_file(const std::filesystem::path& path) {
  return md5_file_range(path, 0, std::filesystem::file_size(path));
}

}  // namespace norta
