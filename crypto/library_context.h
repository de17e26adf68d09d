#ifndef PAYLOAD_CRYPTO_LIBRARY_CONTEXT_H_
#define PAYLOAD_CRYPTO_LIBRARY_CONTEXT_H_

#include <openssl/types.h>

namespace payload {

// The libcrypto library context that all of our cryptography fetches from:
// the default provider only, with no configuration file read (OPENSSL_CONF
// and the system's openssl.cnf are ignored, also by libcrypto's own
// process-wide context). Created on first use, safely from any thread, and
// kept to the end of the process. nullptr when libcrypto cannot set it up.
OSSL_LIB_CTX* CryptoLibraryContext();

}  // namespace payload

#endif  // PAYLOAD_CRYPTO_LIBRARY_CONTEXT_H_
