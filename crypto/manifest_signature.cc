#include "crypto/manifest_signature.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "base/unique_fd.h"
#include "crypto/library_context.h"

namespace payload {
namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct OpensslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};
struct PubkeyFree {
  void operator()(X509_PUBKEY* key) const { X509_PUBKEY_free(key); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Leaves the thread's libcrypto error queue empty on every way out: a refusal
// is reported through our own result, and stale entries would mislead the
// next caller that inspects the queue.
struct ErrorQueueClearer {
  ~ErrorQueueClearer() { ERR_clear_error(); }
};

// "<what>: <strerror>" of the errno a call just left, with it as the code.
Error ErrnoError(const char* what) {
  const int code = errno;
  return Error{std::string(what) + ": " + std::strerror(code), code};
}

// Reads the regular file at path into *bytes, up to limit + 1 bytes, so that
// a larger file shows as one without being read whole; *opened is the fstat
// of the descriptor read (its st_size 0 for some files with contents).
// Returns ok, or an Error with a reason (without the file's name) when
// it is not a regular file or cannot be opened or read (that errno its code).
Status ReadSmallRegularFile(const FsPath& path, size_t limit,
                            std::string* bytes, struct stat* opened) {
  // Looked at before it is opened, so that no device is ever opened; the
  // non-blocking open and fstat below catch a file swapped in between.
  struct stat status;
  if (stat(path.bytes().c_str(), &status) != 0) {
    return ErrnoError("cannot open");
  }
  if (!S_ISREG(status.st_mode)) return Error{"not a regular file"};
  UniqueFd fd;
  do {
    fd.reset(open(path.bytes().c_str(),
                  O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  } while (!fd.valid() && errno == EINTR);
  if (!fd.valid()) return ErrnoError("cannot open");
  if (fstat(fd.get(), &status) != 0) return ErrnoError("cannot open");
  if (!S_ISREG(status.st_mode)) return Error{"not a regular file"};
  // One byte past the limit tells an oversized file without reading it all.
  bytes->assign(limit + 1, '\0');
  size_t filled = 0;
  while (filled < bytes->size()) {
    const ssize_t count =
        read(fd.get(), bytes->data() + filled, bytes->size() - filled);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return ErrnoError("cannot read");
    if (count == 0) break;
    filled += static_cast<size_t>(count);
  }
  bytes->resize(filled);
  *opened = status;
  return {};
}

// A PEM label as message text when it looks like one ("CERTIFICATE"), else
// empty, so that a hostile label cannot bring control bytes into a message.
std::string LabelText(const char* label) {
  const size_t length = std::strlen(label);
  if (length == 0 || length > 40) return "";
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(label[i]);
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
          c == '-')) {
      return "";
    }
  }
  return label;
}

bool EndsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() &&
         text.substr(text.size() - end.size()) == end;
}

// The name of a public key algorithm for "<name> key, not Ed25519".
std::string AlgorithmName(const X509_ALGOR* algorithm) {
  const ASN1_OBJECT* object = nullptr;
  int parameter_type = 0;
  const void* parameter = nullptr;
  X509_ALGOR_get0(&object, &parameter_type, &parameter, algorithm);
  switch (OBJ_obj2nid(object)) {
    case NID_rsaEncryption:
      return "RSA";
    case NID_rsassaPss:
      return "RSA-PSS";
    case NID_dsa:
      return "DSA";
    case NID_dhKeyAgreement:
    case NID_dhpublicnumber:
      return "DH";
    case NID_ED448:
      return "Ed448";
    case NID_X25519:
      return "X25519";
    case NID_X448:
      return "X448";
    case NID_X9_62_id_ecPublicKey: {
      // Named curves are the common case; the curve helps tell keys apart.
      if (parameter_type == V_ASN1_OBJECT) {
        const int curve =
            OBJ_obj2nid(static_cast<const ASN1_OBJECT*>(parameter));
        if (curve != NID_undef) {
          return std::string("EC (") + OBJ_nid2sn(curve) + ")";
        }
      }
      return "EC";
    }
  }
  char dotted[80];
  if (OBJ_obj2txt(dotted, sizeof dotted, object, /*no_name=*/1) <= 0) {
    return "unknown";
  }
  return std::string("type ") + dotted;
}

// The raw key of a DER SubjectPublicKeyInfo that must be Ed25519.
Status DecodePublicKey(const unsigned char* der, long length,
                       std::array<uint8_t, 32>* key) {
  // d2i fills the object it is given, decoding in our context, and frees it
  // (leaving null) when the bytes are no public key.
  X509_PUBKEY* decoded = X509_PUBKEY_new_ex(*CryptoLibraryContext(), nullptr);
  const unsigned char* next = der;
  const bool parsed =
      decoded != nullptr && d2i_X509_PUBKEY(&decoded, &next, length) != nullptr;
  const std::unique_ptr<X509_PUBKEY, PubkeyFree> spki(decoded);
  if (!parsed) {
    return Error{"not a PEM public key: damaged key"};
  }
  if (next != der + length) {
    return Error{"not a PEM public key: bytes after the key"};
  }
  const unsigned char* bits = nullptr;
  int bit_bytes = 0;
  X509_ALGOR* algorithm = nullptr;
  if (X509_PUBKEY_get0_param(nullptr, &bits, &bit_bytes, &algorithm,
                             spki.get()) != 1) {
    return Error{"not a PEM public key: damaged key"};
  }
  const ASN1_OBJECT* object = nullptr;
  int parameter_type = 0;
  X509_ALGOR_get0(&object, &parameter_type, nullptr, algorithm);
  if (OBJ_obj2nid(object) != NID_ED25519) {
    return Error{AlgorithmName(algorithm) + " key, not Ed25519"};
  }
  // An Ed25519 key has no parameters and exactly 32 bytes.
  if (parameter_type != V_ASN1_UNDEF || bit_bytes != 32) {
    return Error{"damaged Ed25519 key"};
  }
  std::memcpy(key->data(), bits, key->size());
  return {};
}

}  // namespace

Status ParseManifestKey(std::string_view pem, std::array<uint8_t, 32>* key) {
  if (!CryptoLibraryContext().ok()) {
    return Error{"cannot read keys: libcrypto failed to start"};
  }
  if (pem.size() > kMaxKeyFileSize) {
    return Error{"larger than " + std::to_string(kMaxKeyFileSize) +
                 " bytes, not a PEM public key"};
  }
  ErrorQueueClearer clear_errors;
  std::unique_ptr<BIO, BioFree> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (bio == nullptr) {
    return Error{"cannot read keys: out of memory"};
  }
  // Every block is looked at, so that a file holding a private key beside a
  // public one is refused as well.
  int public_keys = 0;
  std::string other_label;
  bool first_other = true;
  for (;;) {
    char* raw_label = nullptr;
    char* raw_header = nullptr;
    unsigned char* raw_data = nullptr;
    long length = 0;
    const int read =
        PEM_read_bio(bio.get(), &raw_label, &raw_header, &raw_data, &length);
    const std::unique_ptr<char, OpensslFree> label(raw_label);
    const std::unique_ptr<char, OpensslFree> header(raw_header);
    const std::unique_ptr<unsigned char, OpensslFree> data(raw_data);
    if (read != 1) {
      if (ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE) break;
      return Error{"not a PEM public key: damaged PEM text"};
    }
    const std::string_view name(label.get());
    if (EndsWith(name, "PRIVATE KEY")) {
      return Error{
          "a private key, not a public key (checking never needs a private "
          "key)"};
    }
    if (name == "RSA PUBLIC KEY") {
      return Error{"RSA key, not Ed25519"};
    }
    if (name != "PUBLIC KEY") {
      if (first_other) other_label = LabelText(label.get());
      first_other = false;
      continue;
    }
    if (++public_keys > 1) {
      return Error{"more than one public key"};
    }
    // An encrypted or otherwise annotated block is not what -pubout writes.
    if (header != nullptr && header.get()[0] != '\0') {
      return Error{"not a PEM public key: PEM headers"};
    }
    if (Status status = DecodePublicKey(data.get(), length, key);
        !status.ok()) {
      return status;
    }
  }
  if (public_keys == 1) return {};
  if (pem.starts_with("ssh-")) {
    return Error{"an OpenSSH public key, not a PEM public key"};
  }
  if (!first_other && !other_label.empty()) {
    return Error{"not a PEM public key but a PEM " + other_label};
  }
  return Error{"not a PEM public key"};
}

Status ReadManifestKey(const FsPath& path, ManifestKey* key) {
  key->name = MessageText(path);
  std::string pem;
  struct stat opened;
  Status status = ReadSmallRegularFile(path, kMaxKeyFileSize, &pem, &opened);
  if (status.ok()) status = ParseManifestKey(pem, &key->key);
  if (status.ok()) return status;
  return Error{key->name + ": " + status.error().message, status.error().code};
}

Status ReadManifestSignature(const FsPath& path, ManifestSignature* signature,
                             struct stat* opened) {
  std::string bytes;
  struct stat status;
  if (Status read = ReadSmallRegularFile(path, kSignatureSize, &bytes, &status);
      !read.ok()) {
    return Error{MessageText(path) + ": " + read.error().message,
                 read.error().code};
  }
  const uint64_t size = static_cast<uint64_t>(status.st_size);
  if (bytes.size() < kSignatureSize ||
      (bytes.size() > kSignatureSize && size > kSignatureSize)) {
    const uint64_t shown = bytes.size() < kSignatureSize ? bytes.size() : size;
    return Error{MessageText(path) + ": " + std::to_string(shown) +
                 " bytes, not 64: not an Ed25519 signature"};
  }
  if (bytes.size() > kSignatureSize) {
    return Error{MessageText(path) +
                 ": more than 64 bytes: not an Ed25519 signature"};
  }
  std::memcpy(signature->data(), bytes.data(), signature->size());
  if (opened != nullptr) *opened = status;
  return {};
}

Status VerifyManifestSignature(std::string_view message,
                               const ManifestSignature& signature,
                               std::span<const ManifestKey> keys,
                               size_t* matched) {
  if (keys.empty()) {
    return Error{"no key to check the signature with"};
  }
  if (!CryptoLibraryContext().ok()) {
    return Error{"cannot check the signature: libcrypto failed to start"};
  }
  OSSL_LIB_CTX* const context = *CryptoLibraryContext();
  ErrorQueueClearer clear_errors;
  // Ed25519 signs the message itself; a null pointer would do for an empty
  // one, but not every libcrypto path accepts it.
  const auto* bytes = reinterpret_cast<const unsigned char*>(
      message.empty() ? "" : message.data());
  for (size_t i = 0; i < keys.size(); ++i) {
    std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_public_key_ex(
        context, "ED25519", nullptr, keys[i].key.data(), keys[i].key.size()));
    std::unique_ptr<EVP_MD_CTX, MdContextFree> verifier(EVP_MD_CTX_new());
    // No digest: Ed25519 hashes the message itself.
    if (key == nullptr || verifier == nullptr ||
        EVP_DigestVerifyInit_ex(verifier.get(), nullptr, nullptr, context,
                                nullptr, key.get(), nullptr) != 1) {
      return Error{"cannot check the signature with " + keys[i].name +
                   ": libcrypto cannot set up Ed25519"};
    }
    const int verified =
        EVP_DigestVerify(verifier.get(), signature.data(), signature.size(),
                         bytes, message.size());
    if (verified == 1) {
      *matched = i;
      return {};
    }
    if (verified != 0) {
      return Error{"cannot check the signature with " + keys[i].name +
                   ": libcrypto failed"};
    }
  }
  if (keys.size() == 1) {
    return Error{"signature does not match the key in " + keys[0].name};
  }
  std::string names;
  for (const ManifestKey& key : keys) {
    if (!names.empty()) names += ", ";
    names += key.name;
  }
  return Error{"signature matches none of the keys in " + names};
}

Status CheckManifestSignature(std::string_view manifest,
                              const FsPath& signature_path,
                              std::span<const FsPath> key_paths,
                              std::string* matched_key,
                              struct stat* signature_opened) {
  std::vector<ManifestKey> keys(key_paths.size());
  for (size_t i = 0; i < key_paths.size(); ++i) {
    if (Status status = ReadManifestKey(key_paths[i], &keys[i]); !status.ok()) {
      return status;
    }
  }
  ManifestSignature signature;
  struct stat opened;
  if (Status status =
          ReadManifestSignature(signature_path, &signature, &opened);
      !status.ok()) {
    return status;
  }
  size_t matched = 0;
  if (Status verified =
          VerifyManifestSignature(manifest, signature, keys, &matched);
      !verified.ok()) {
    return Error{MessageText(signature_path) + ": " + verified.error().message,
                 verified.error().code};
  }
  *matched_key = keys[matched].name;
  if (signature_opened != nullptr) *signature_opened = opened;
  return {};
}

}  // namespace payload
