#ifndef PAYLOAD_CRYPTO_SECURE_HASH_H_
#define PAYLOAD_CRYPTO_SECURE_HASH_H_

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/error.h"

namespace payload {

// One running SHA-256 computation (FIPS 180-4). After FinishInto the object
// starts over with a fresh state, so one object can hash many messages in
// turn. Not thread-safe; keep one object per thread.
class SecureHash {
 public:
  static constexpr size_t kDigestSize = 32;

  // A new object with a fresh state, or the Error naming what libcrypto
  // could not supply (its context, SHA-256, memory).
  static Result<std::unique_ptr<SecureHash>> Create();

  // Overwrites the running state with zero bytes, then releases it.
  ~SecureHash();

  SecureHash(const SecureHash&) = delete;
  SecureHash& operator=(const SecureHash&) = delete;

  // Feeds size bytes at data into the running digest; size 0 changes nothing.
  void AddBytes(const void* data, size_t size);

  // Completes the digest, writes its kDigestSize bytes to out and resets the
  // object to a fresh state.
  void FinishInto(uint8_t* out);

 private:
  struct ContextDeleter {
    void operator()(EVP_MD_CTX* context) const;
  };

  explicit SecureHash(std::unique_ptr<EVP_MD_CTX, ContextDeleter> context);

  std::unique_ptr<EVP_MD_CTX, ContextDeleter> context_;
};

}  // namespace payload

#endif  // PAYLOAD_CRYPTO_SECURE_HASH_H_
