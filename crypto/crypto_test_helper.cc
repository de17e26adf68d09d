// Runs our cryptography in a process of its own for crypto_test, so that a
// test can start it with an environment of its choosing:
//   crypto_test_helper sha256 TEXT
//     prints the hex SHA-256 digest of TEXT from SecureHash;
//   crypto_test_helper verify MESSAGE_FILE SIGNATURE_FILE KEY_FILE...
//     prints "matched INDEX" (exit 0) or the refusal (exit 1).
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/manifest_signature.h"
#include "crypto/secure_hash.h"

namespace {

int Sha256(const char* text) {
  auto hash = payload::SecureHash::Create();
  if (hash == nullptr) return 1;
  hash->AddBytes(text, std::string_view(text).size());
  uint8_t digest[payload::SecureHash::kDigestSize];
  hash->FinishInto(digest);
  for (uint8_t byte : digest) std::printf("%02x", byte);
  std::printf("\n");
  return 0;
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
  if (mode == "verify" && argc >= 5) return Verify(argc, argv);
  return 64;
}
