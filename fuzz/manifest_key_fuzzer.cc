// The manifest key reader over arbitrary text: no crash, a refusal is one
// line of printable text, and a key it accepts is the Ed25519 key that
// libcrypto's own PEM reader finds in the same text.
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "crypto/library_context.h"
#include "crypto/manifest_signature.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

// The raw Ed25519 key that libcrypto reads from the first PUBLIC KEY block,
// or empty.
std::string ReferenceKey(std::string_view text) {
  const payload::Result<OSSL_LIB_CTX*>& context =
      payload::CryptoLibraryContext();
  if (!context.ok()) Fail("no libcrypto context", context.error().message);
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (bio == nullptr) return "";
  EVP_PKEY* key =
      PEM_read_bio_PUBKEY_ex(bio, nullptr, nullptr, nullptr, *context, nullptr);
  BIO_free(bio);
  std::string raw;
  if (key != nullptr && EVP_PKEY_is_a(key, "ED25519")) {
    unsigned char bytes[32];
    size_t size = sizeof bytes;
    if (EVP_PKEY_get_raw_public_key(key, bytes, &size) == 1) {
      raw.assign(reinterpret_cast<const char*>(bytes), size);
    }
  }
  EVP_PKEY_free(key);
  return raw;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::array<uint8_t, 32> key{};
  if (const payload::Status status = payload::ParseManifestKey(text, &key);
      !status.ok()) {
    const payload::Error* error = &status.error();
    if (error->message.empty()) Fail("refused without a reason", "");
    for (unsigned char c : error->message) {
      if (c < 0x20 || c >= 0x7f)
        Fail("reason is not one printable line", error->message);
    }
    if (error->code != 0) Fail("refused text with an errno", error->message);
    return 0;
  }
  const std::string ours(key.begin(), key.end());
  if (size <= payload::kMaxKeyFileSize && ReferenceKey(text) != ours) {
    Fail("accepted a key libcrypto reads otherwise", "");
  }
  return 0;
}
