#ifndef PAYLOAD_CRYPTO_MANIFEST_SIGNATURE_H_
#define PAYLOAD_CRYPTO_MANIFEST_SIGNATURE_H_

#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "files/fs_path.h"

namespace payload {

// An Ed25519 detached signature: the 64 raw bytes that
// "openssl pkeyutl -sign -rawin" writes.
inline constexpr size_t kSignatureSize = 64;
using ManifestSignature = std::array<uint8_t, kSignatureSize>;

// The largest key file ReadManifestKey reads. A PEM Ed25519 public key is
// 113 bytes; the bound keeps a hostile file from being read at length.
inline constexpr size_t kMaxKeyFileSize = 16384;

// An Ed25519 public key that manifests may be signed with.
struct ManifestKey {
  // The file the key came from, as one line of message text.
  std::string name;
  // The raw public key.
  std::array<uint8_t, 32> key{};
};

// Reads the Ed25519 public key in PEM text (the "PUBLIC KEY" form that
// "openssl pkey -pubout" writes) into *key. Returns ok, or an Error
// with a one-line reason and code 0 (*key then unspecified) when the text
// holds no PEM public key, a damaged one, more than one, any private key
// (which checking never needs), or a public key of another type ("RSA key,
// not Ed25519"), or when libcrypto cannot start.
[[nodiscard]] Status ParseManifestKey(std::string_view pem,
                                      std::array<uint8_t, 32>* key);

// ParseManifestKey of the file at path, which must be a regular file of at
// most kMaxKeyFileSize bytes; it is opened without waiting, so that a FIFO or
// a device is refused rather than waited on or read without end. Fills *key,
// its name included. Returns ok, or an Error with a one-line reason
// that begins with the file's name (*key then unspecified) and, when the
// file cannot be opened or read, that errno as its code.
[[nodiscard]] Status ReadManifestKey(const FsPath& path, ManifestKey* key);

// Reads the signature in the file at path, a regular file of exactly
// kSignatureSize bytes, opened without waiting and read no further than one
// byte past that size. Sets *opened (when given) to the fstat of the
// descriptor the bytes were read from. Returns ok, or an Error with a
// one-line reason that begins with the file's name (*signature and *opened
// then unspecified) when the file cannot be opened or read (that errno its
// code), is not a regular file, or has another size (code 0).
[[nodiscard]] Status ReadManifestSignature(const FsPath& path,
                                           ManifestSignature* signature,
                                           struct stat* opened = nullptr);

// Checks signature as the Ed25519 signature of message under each of keys in
// turn, and sets *matched to the index of the first key it verifies under.
// Returns ok, or an Error with a one-line reason and code 0 (*matched
// unchanged) when it verifies under none, naming the keys tried, or when
// there is no key or libcrypto cannot check.
[[nodiscard]] Status VerifyManifestSignature(std::string_view message,
                                             const ManifestSignature& signature,
                                             std::span<const ManifestKey> keys,
                                             size_t* matched);

// The whole check for a manifest: reads every key at key_paths and the
// signature at signature_path, then checks the signature over the manifest's
// bytes. Sets *matched_key to the name of the key it verifies under, and
// *signature_opened (when given) to the fstat of the descriptor the
// signature was read from: the identity of the file checked, which a later
// look-up by name may not find. Returns ok, or an Error with one line
// (*matched_key and *signature_opened unchanged): the first key or signature
// refusal, with its code, or "<signature>: signature does not match the key
// in <key>" ("... matches none of the keys in <key>, <key>"), code 0.
[[nodiscard]] Status CheckManifestSignature(
    std::string_view manifest, const FsPath& signature_path,
    std::span<const FsPath> key_paths, std::string* matched_key,
    struct stat* signature_opened = nullptr);

}  // namespace payload

#endif  // PAYLOAD_CRYPTO_MANIFEST_SIGNATURE_H_
