#include "crypto/secure_hash.h"

#include <openssl/evp.h>

#include <utility>

#include "crypto/library_context.h"
#include "logging/log.h"

namespace payload {
namespace {

// Fetched once: an implicit fetch per context (EVP_sha256) repeats the
// provider lookup for every object.
const Result<const EVP_MD*>& Sha256() {
  static const Result<const EVP_MD*> md = []() -> Result<const EVP_MD*> {
    const Result<OSSL_LIB_CTX*>& context = CryptoLibraryContext();
    if (!context.ok()) return context.error();
    const EVP_MD* fetched = EVP_MD_fetch(*context, "SHA256", nullptr);
    if (fetched == nullptr)
      return LibcryptoError("libcrypto offers no SHA-256");
    return fetched;
  }();
  return md;
}

}  // namespace

void SecureHash::ContextDeleter::operator()(EVP_MD_CTX* context) const {
  // libcrypto cleanses both the context and the digest's own state before
  // freeing them.
  EVP_MD_CTX_free(context);
}

Result<std::unique_ptr<SecureHash>> SecureHash::Create() {
  const Result<const EVP_MD*>& md = Sha256();
  if (!md.ok()) return md.error();
  std::unique_ptr<EVP_MD_CTX, ContextDeleter> context(EVP_MD_CTX_new());
  if (context == nullptr) {
    return LibcryptoError("libcrypto cannot allocate a digest context");
  }
  if (EVP_DigestInit_ex2(context.get(), *md, nullptr) != 1) {
    return LibcryptoError("libcrypto cannot start SHA-256");
  }
  return std::unique_ptr<SecureHash>(new SecureHash(std::move(context)));
}

SecureHash::SecureHash(std::unique_ptr<EVP_MD_CTX, ContextDeleter> context)
    : context_(std::move(context)) {}

SecureHash::~SecureHash() = default;

void SecureHash::AddBytes(const void* data, size_t size) {
  if (size == 0) return;
  CHECK(EVP_DigestUpdate(context_.get(), data, size) == 1);
}

void SecureHash::FinishInto(uint8_t* out) {
  unsigned int length = 0;
  CHECK(EVP_DigestFinal_ex(context_.get(), out, &length) == 1);
  CHECK_EQ(length, kDigestSize);
  // A null type restarts the same digest. libcrypto 3.0 replaces its state
  // block here, clearing the old one first.
  CHECK(EVP_DigestInit_ex2(context_.get(), nullptr, nullptr) == 1);
}

}  // namespace payload
