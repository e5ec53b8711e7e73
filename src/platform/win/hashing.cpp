// The digest primitives of hashing.h over Windows CNG (BCrypt).
#include <windows.h>

#include <bcrypt.h>

#include <stdexcept>
#include <vector>

#include "platform/hashing.h"

namespace norta {
namespace {

[[noreturn]] void raise_crypto_failure() { throw std::runtime_error("digest computation failed"); }

void check(NTSTATUS status) {
  if (!BCRYPT_SUCCESS(status)) raise_crypto_failure();
}

// Algorithm providers are opened once per process and shared: BCrypt allows that across threads.
BCRYPT_ALG_HANDLE provider(const wchar_t* algorithm, ULONG flags) {
  BCRYPT_ALG_HANDLE handle = nullptr;
  check(::BCryptOpenAlgorithmProvider(&handle, algorithm, nullptr, flags));
  return handle;
}

BCRYPT_ALG_HANDLE md5_provider() {
  static const BCRYPT_ALG_HANDLE handle = provider(BCRYPT_MD5_ALGORITHM, 0);
  return handle;
}
BCRYPT_ALG_HANDLE sha1_provider() {
  static const BCRYPT_ALG_HANDLE handle = provider(BCRYPT_SHA1_ALGORITHM, 0);
  return handle;
}
BCRYPT_ALG_HANDLE hmac_sha1_provider() {
  static const BCRYPT_ALG_HANDLE handle =
      provider(BCRYPT_SHA1_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG);
  return handle;
}

}  // namespace

// One CNG hash object; the digest contexts below hold one.
namespace cng {

class Hash {
 public:
  Hash(BCRYPT_ALG_HANDLE algorithm, std::string_view secret) {
    check(::BCryptCreateHash(algorithm, &handle_, nullptr, 0,
                             reinterpret_cast<PUCHAR>(const_cast<char*>(secret.data())),
                             static_cast<ULONG>(secret.size()), 0));
  }
  ~Hash() {
    if (handle_ != nullptr) ::BCryptDestroyHash(handle_);
  }
  Hash(const Hash&) = delete;
  Hash& operator=(const Hash&) = delete;

  void update(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
      const ULONG piece = static_cast<ULONG>(std::min<std::size_t>(size, 1u << 30));
      check(::BCryptHashData(handle_, const_cast<PUCHAR>(bytes), piece, 0));
      bytes += piece;
      size -= piece;
    }
  }
  void finish(unsigned char* out, std::size_t size) {
    check(::BCryptFinishHash(handle_, out, static_cast<ULONG>(size), 0));
  }

 private:
  BCRYPT_HASH_HANDLE handle_ = nullptr;
};

}  // namespace cng

struct Md5::Context {
  cng::Hash hash{md5_provider(), {}};
};

Md5::Md5() : context_(std::make_unique<Context>()) {}
Md5::~Md5() = default;
Md5::Md5(Md5&&) noexcept = default;
Md5& Md5::operator=(Md5&&) noexcept = default;

void Md5::update(const void* data, std::size_t size) { context_->hash.update(data, size); }

Md5Digest Md5::finish() {
  Md5Digest digest{};
  context_->hash.finish(digest.data(), digest.size());
  return digest;
}

Sha1Digest sha1(std::string_view data) {
  cng::Hash hash(sha1_provider(), {});
  hash.update(data.data(), data.size());
  Sha1Digest digest{};
  hash.finish(digest.data(), digest.size());
  return digest;
}

std::string hmac_sha1_hex(std::string_view key, std::string_view message) {
  cng::Hash hash(hmac_sha1_provider(), key);
  hash.update(message.data(), message.size());
  Sha1Digest digest{};
  hash.finish(digest.data(), digest.size());
  return to_hex(digest);
}

}  // namespace norta
