#ifndef PAYLOAD_CRYPTO_OPENSSL_COMMAND_H_
#define PAYLOAD_CRYPTO_OPENSSL_COMMAND_H_

// Test support: keys and signatures made by the openssl command, an oracle
// that our code did not write.

#include <string>
#include <vector>

#include "testing/test_tree.h"

namespace payload::cryptotest {

// Runs "openssl ARGS..." with its output discarded; true when it exits 0.
inline bool Openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const fstest::ChildResult result = fstest::RunProgram(argv);
  return result.exited && result.exit_code == 0;
}

// Makes an Ed25519 key pair: the private key at <base>.pem and its public
// key at <base>.pub. True when both were written.
inline bool MakeEd25519Key(const std::string& base) {
  return Openssl({"genpkey", "-algorithm", "ed25519", "-out", base + ".pem"}) &&
         Openssl(
             {"pkey", "-in", base + ".pem", "-pubout", "-out", base + ".pub"});
}

// Signs the file at message with the private key at key, writing the 64-byte
// signature to signature. True when it was written.
inline bool SignFile(const std::string& key, const std::string& message,
                     const std::string& signature) {
  return Openssl({"pkeyutl", "-sign", "-inkey", key, "-rawin", "-in", message,
                  "-out", signature});
}

}  // namespace payload::cryptotest

#endif  // PAYLOAD_CRYPTO_OPENSSL_COMMAND_H_
