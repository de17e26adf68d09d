#include "crypto/library_context.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/provider.h>

#include <utility>

namespace payload {
namespace {

Result<OSSL_LIB_CTX*> CreateContext() {
  // Consumes libcrypto's one-time configuration step without loading
  // anything, so that a later implicit initialisation cannot load it either.
  // A configuration can select properties no provider meets, or load
  // modules, and neither belongs in a tool that reads no configuration.
  if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1) {
    return LibcryptoError("libcrypto failed to initialise");
  }
  // A context of our own has no default properties, whatever the process
  // context was given.
  OSSL_LIB_CTX* context = OSSL_LIB_CTX_new();
  if (context == nullptr) {
    return LibcryptoError("libcrypto cannot create a library context");
  }
  if (OSSL_PROVIDER_load(context, "default") == nullptr) {
    Error error = LibcryptoError("libcrypto cannot load its default provider");
    OSSL_LIB_CTX_free(context);
    return error;
  }
  return context;
}

}  // namespace

const Result<OSSL_LIB_CTX*>& CryptoLibraryContext() {
  // Never freed: worker threads may still hash while the process exits.
  static const Result<OSSL_LIB_CTX*> context = CreateContext();
  return context;
}

Error LibcryptoError(std::string what) {
  // The oldest error is the cause; those queued after it follow from it.
  const unsigned long code = ERR_get_error();
  if (code != 0) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    what += ": ";
    what += reason;
  }
  ERR_clear_error();
  return Error{std::move(what)};
}

}  // namespace payload
