// The digest primitives of hashing.h over OpenSSL libcrypto (EVP).
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

#include "platform/hashing.h"

namespace norta {
namespace {

[[noreturn]] void raise_crypto_failure() { throw std::runtime_error("digest computation failed"); }

}  // namespace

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

Sha1Digest sha1(std::string_view data) {
  Sha1Digest digest{};
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha1(), nullptr) != 1) {
    raise_crypto_failure();
  }
  return digest;
}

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

}  // namespace norta
