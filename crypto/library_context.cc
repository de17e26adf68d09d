#include "crypto/library_context.h"

#include <openssl/crypto.h>
#include <openssl/provider.h>

namespace payload {
namespace {

OSSL_LIB_CTX* CreateContext() {
  // Consumes libcrypto's one-time configuration step without loading
  // anything, so that a later implicit initialisation cannot load it either.
  // A configuration can select properties no provider meets, or load
  // modules, and neither belongs in a tool that reads no configuration.
  if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1) {
    return nullptr;
  }
  // A context of our own has no default properties, whatever the process
  // context was given.
  OSSL_LIB_CTX* context = OSSL_LIB_CTX_new();
  if (context == nullptr) return nullptr;
  if (OSSL_PROVIDER_load(context, "default") == nullptr) {
    OSSL_LIB_CTX_free(context);
    return nullptr;
  }
  return context;
}

}  // namespace

OSSL_LIB_CTX* CryptoLibraryContext() {
  // Never freed: worker threads may still hash while the process exits.
  static OSSL_LIB_CTX* const context = CreateContext();
  return context;
}

}  // namespace payload
