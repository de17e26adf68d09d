// Runs our cryptography in a process of its own for crypto_test, so that a
// test can start it with an environment of its choosing:
//   crypto_test_helper sha256 TEXT
//     prints the hex SHA-256 digest of TEXT from SecureHash;
//   crypto_test_helper sha256-without-memory
//     refuses libcrypto every allocation and prints why SecureHash cannot
//     be had (exit 1);
//   crypto_test_helper verify MESSAGE_FILE SIGNATURE_FILE KEY_FILE...
//     prints "matched INDEX" (exit 0) or the refusal (exit 1).
#include <openssl/crypto.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/manifest_signature.h"
#include "crypto/secure_hash.h"

namespace {

int Sha256(const char* text) {
  payload::Result<std::unique_ptr<payload::SecureHash>> created =
      payload::SecureHash::Create();
  if (!created.ok()) {
    std::printf("%s\n", created.error().message.c_str());
    return 1;
  }
  std::unique_ptr<payload::SecureHash> hash = std::move(*created);
  hash->AddBytes(text, std::string_view(text).size());
  uint8_t digest[payload::SecureHash::kDigestSize];
  hash->FinishInto(digest);
  for (uint8_t byte : digest) std::printf("%02x", byte);
  std::printf("\n");
  return 0;
}

void* RefuseMalloc(size_t, const char*, int) { return nullptr; }
void* RefuseRealloc(void*, size_t, const char*, int) { return nullptr; }
void IgnoreFree(void*, const char*, int) {}

// Only the hooks' refusals can make libcrypto fail here.
int Sha256WithoutMemory() {
  if (CRYPTO_set_mem_functions(RefuseMalloc, RefuseRealloc, IgnoreFree) != 1) {
    std::printf("libcrypto allocated before the hooks\n");
    return 2;
  }
  return Sha256("abc");
}

int Verify(int argc, char** argv) {
  std::ifstream in(argv[2], std::ios::binary);
  const std::string message((std::istreambuf_iterator<char>(in)),
                            std::istreambuf_iterator<char>());
  payload::ManifestSignature signature;
  if (const payload::Status status =
          payload::ReadManifestSignature(payload::FsPath(argv[3]), &signature);
      !status.ok()) {
    std::printf("%s\n", status.error().message.c_str());
    return 1;
  }
  std::vector<payload::ManifestKey> keys;
  for (int i = 4; i < argc; ++i) {
    keys.emplace_back();
    if (const payload::Status status =
            payload::ReadManifestKey(payload::FsPath(argv[i]), &keys.back());
        !status.ok()) {
      std::printf("%s\n", status.error().message.c_str());
      return 1;
    }
  }
  size_t matched = 0;
  if (const payload::Status status =
          payload::VerifyManifestSignature(message, signature, keys, &matched);
      !status.ok()) {
    std::printf("%s\n", status.error().message.c_str());
    return 1;
  }
  std::printf("matched %zu\n", matched);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "sha256" && argc == 3) return Sha256(argv[2]);
  if (mode == "sha256-without-memory" && argc == 2) {
    return Sha256WithoutMemory();
  }
  if (mode == "verify" && argc >= 5) return Verify(argc, argv);
  return 64;
}
