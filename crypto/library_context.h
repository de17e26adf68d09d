#ifndef PAYLOAD_CRYPTO_LIBRARY_CONTEXT_H_
#define PAYLOAD_CRYPTO_LIBRARY_CONTEXT_H_

#include <openssl/types.h>

#include <string>

#include "base/error.h"

namespace payload {

// The libcrypto library context that all of our cryptography fetches from:
// the default provider only, no configuration file read (not OPENSSL_CONF,
// not openssl.cnf). Set up on first use, from any thread, and kept to the
// end of the process; the Error says which step libcrypto refused, and why.
const Result<OSSL_LIB_CTX*>& CryptoLibraryContext();

// An Error for a libcrypto call that failed: what, then the reason at the
// head of this thread's libcrypto error queue if there is one. Clears the
// queue.
Error LibcryptoError(std::string what);

}  // namespace payload

#endif  // PAYLOAD_CRYPTO_LIBRARY_CONTEXT_H_
