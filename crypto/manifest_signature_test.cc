/*
 * Checks key reading, signature reading and verification against files that the openssl command
 * makes, so the expected results don't come from the code under test. The fixture fills one
 * temporary directory once for the whole suite, and tests add their own files to it, so a new file
 * name must not clash with one used elsewhere. Table-driven tests run each row through the
 * function under test, with Succeeded flattening the Status into a bool, a message and a code. Out
 * parameters are often seeded with marker values, so that a refusal can be shown to have left them
 * alone.
 */
#include "crypto/manifest_signature.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crypto/openssl_command.h"
#include "gtest/gtest.h"
#include "testing/test_tree.h"

namespace payload {
namespace {

using cryptotest::MakeEd25519Key;
using cryptotest::Openssl;
using cryptotest::SignFile;
using fstest::FileContents;
using fstest::MakeFile;
using fstest::TempDir;

// True when result holds no Error; else false, with its message in *error
// and its code in *code (when given).
bool Succeeded(const Status& result, std::string* error, int* code = nullptr) {
  // On success neither *error nor *code is written, so a caller still sees whatever it seeded them
  // with.
  if (result.ok()) return true;
  *error = result.error().message;
  if (code != nullptr) *code = result.error().code;
  return false;
}

// Stops a test that waits on a file instead of refusing it.
class Deadline {
 public:
  // SIGALRM is left at its default action, which ends the process, so a blocked open or an endless
  // read becomes a failed run after 60 seconds instead of a hang.
  Deadline() { alarm(60); }
  // Cancels the pending alarm; otherwise it would go off during a later test in the same process.
  ~Deadline() { alarm(0); }
};

// Keys, messages and signatures made once by the openssl command.
class ManifestSignatureTest : public testing::Test {
 protected:
  // Runs once before the first test. A failed ASSERT only returns from this function, so the steps
  // after it are skipped and their files are absent.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const TempDir& d = *dir_;
    for (const char* name : {"a", "b", "c"}) {
      ASSERT_TRUE(MakeEd25519Key(d / name)) << name;
    }
    // Key types that must be refused. Each row gives the genpkey arguments and yields <name>.pem
    // and <name>.pub, the latter in the same "PUBLIC KEY" armour as an Ed25519 key, so only the
    // key type inside can tell them apart.
    const struct {
      const char* name;
      std::vector<std::string> genpkey;
    } others[] = {
        {"rsa", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024"}},
        {"ec", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"}},
        {"ed448", {"-algorithm", "ed448"}},
        {"x25519", {"-algorithm", "x25519"}},
    };
    for (const auto& other : others) {
      std::vector<std::string> args = {"genpkey"};
      args.insert(args.end(), other.genpkey.begin(), other.genpkey.end());
      args.insert(args.end(), {"-out", d / (std::string(other.name) + ".pem")});
      ASSERT_TRUE(Openssl(args)) << other.name;
      ASSERT_TRUE(
          Openssl({"pkey", "-in", d / (std::string(other.name) + ".pem"),
                   "-pubout", "-out", d / (std::string(other.name) + ".pub")}))
          << other.name;
    }
    // The same RSA key in its older PKCS#1 form, whose PEM label is "RSA PUBLIC KEY" and so
    // differs from that of rsa.pub.
    ASSERT_TRUE(Openssl({"rsa", "-in", d / "rsa.pem", "-RSAPublicKey_out",
                         "-out", d / "rsa-pkcs1.pub"}));
    // A private key under a passphrase: a reader that tried to decrypt it could stop to prompt on
    // the terminal.
    ASSERT_TRUE(Openssl({"pkey", "-in", d / "a.pem", "-aes-128-cbc", "-passout",
                         "pass:secret", "-out", d / "a-enc.pem"}));
    // The public key of a.pem as bare binary, with no PEM armour around it.
    ASSERT_TRUE(Openssl({"pkey", "-in", d / "a.pem", "-pubout", "-outform",
                         "DER", "-out", d / "a.der"}));
    // A self-signed certificate that contains the accepted key a, so its refusal must come from
    // the kind of PEM block and not from the key type.
    ASSERT_TRUE(Openssl({"req", "-x509", "-new", "-key", d / "a.pem", "-subj",
                         "/CN=test", "-days", "1", "-out", d / "a-cert.pem"}));

    // The explicit length is needed because the text holds a NUL byte: built from the pointer
    // alone, the string would end there, after 15 bytes. The bytes 0x80 and 0xff also make it
    // invalid as UTF-8, so verification has to treat the message as plain bytes.
    MakeFile(d / "message", std::string("{\"files\":[]}\n\x80\xff\0end", 18));
    ASSERT_TRUE(SignFile(d / "a.pem", d / "message", d / "message.sig"));
  }

  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Dereferences dir_, so it may be called only between SetUpTestSuite and TearDownTestSuite.
  static std::string Path(const std::string& name) { return *dir_ / name; }

  // The raw key as openssl sees it: the last 32 bytes of the DER form.
  static std::string RawKey(const std::string& name) {
    // Appends to the full name, so "a.pub" gives "a.pub.der" and the a.der made during set-up is
    // not overwritten.
    const std::string der = Path(name) + ".der";
    EXPECT_TRUE(Openssl(
        {"pkey", "-pubin", "-in", Path(name), "-outform", "DER", "-out", der}));
    const std::string bytes = FileContents(der);
    // Output that is too short gives an empty string, which can't equal a 32-byte key, so the
    // caller's comparison fails too.
    return bytes.size() >= 32 ? bytes.substr(bytes.size() - 32) : "";
  }

  static ManifestKey Key(const std::string& name) {
    ManifestKey key;
    std::string error;
    // EXPECT rather than ASSERT, since ASSERT can't be used in a function that returns a value.
    // After a failure the caller still gets a key, perhaps a partly filled one, and carries on.
    EXPECT_TRUE(Succeeded(ReadManifestKey(FsPath(Path(name)), &key), &error))
        << error;
    return key;
  }

  static ManifestSignature Signature(const std::string& name) {
    ManifestSignature signature{};
    std::string error;
    EXPECT_TRUE(Succeeded(ReadManifestSignature(FsPath(Path(name)), &signature),
                          &error))
        << error;
    return signature;
  }

  // Static because the suite-wide set-up and tear-down are static functions, while gtest builds a
  // new fixture object for each test.
  static TempDir* dir_;
};

TempDir* ManifestSignatureTest::dir_ = nullptr;

TEST_F(ManifestSignatureTest, VerifiesWithTheKeyThatSigned) {
  const std::string message = FileContents(Path("message"));
  const ManifestSignature signature = Signature("message.sig");
  // An Ed25519 signature is 32 bytes of R followed by 32 bytes of S. Index 0 therefore damages R
  // and index 40 damages S, at its byte 8.
  ManifestSignature changed_r = signature;
  changed_r[0] ^= 0x01;
  ManifestSignature changed_s = signature;
  changed_s[40] ^= 0x80;
  std::string changed_message = message;
  // Index 3 is the "i" of "files", which becomes "I": the length stays the same and a single bit
  // differs.
  changed_message[3] ^= 0x20;

  const ManifestKey a = Key("a.pub");
  const ManifestKey b = Key("b.pub");
  const ManifestKey c = Key("c.pub");
  const std::string no_match_a =
      "signature does not match the key in " + Path("a.pub");
  // The row with keys b, c, b expects b.pub to be named twice: the message lists the keys as
  // given, in order and without dropping repeats.
  const struct {
    const char* label;
    std::string message;
    ManifestSignature signature;
    std::vector<ManifestKey> keys;
    int matched;  // -1: refused with `error`.
    std::string error;
  } cases[] = {
      {"good signature", message, signature, {a}, 0, ""},
      {"one byte of the message changed",
       changed_message,
       signature,
       {a},
       -1,
       no_match_a},
      {"a byte of R changed", message, changed_r, {a}, -1, no_match_a},
      {"a byte of S changed", message, changed_s, {a}, -1, no_match_a},
      {"the wrong key",
       message,
       signature,
       {b},
       -1,
       "signature does not match the key in " + Path("b.pub")},
      {"the second of two keys", message, signature, {b, a}, 1, ""},
      {"the first of two keys", message, signature, {a, b}, 0, ""},
      {"none of three keys",
       message,
       signature,
       {b, c, b},
       -1,
       "signature matches none of the keys in " + Path("b.pub") + ", " +
           Path("c.pub") + ", " + Path("b.pub")},
      {"no key",
       message,
       signature,
       {},
       -1,
       "no key to check the signature with"},
  };
  // Inside the loop c is the table row and hides the key c declared above.
  for (const auto& c : cases) {
    // No row has more than three keys, so 99 can't be a real index. If it is still there after a
    // refusal, *matched was not written.
    size_t matched = 99;
    std::string error;
    // Starts at -1 so that the later check for 0 proves the code came from the Error.
    int code = -1;
    const bool verified = Succeeded(
        VerifyManifestSignature(c.message, c.signature, c.keys, &matched),
        &error, &code);
    if (c.matched >= 0) {
      EXPECT_TRUE(verified) << c.label << ": " << error;
      EXPECT_EQ(matched, static_cast<size_t>(c.matched)) << c.label;
    } else {
      EXPECT_FALSE(verified) << c.label;
      EXPECT_EQ(error, c.error) << c.label;
      EXPECT_EQ(code, 0) << c.label;
      EXPECT_EQ(matched, 99u) << c.label;
    }
  }
}

TEST_F(ManifestSignatureTest, ReadsKeysAndRefusesOthers) {
  // Must be in place before the FIFO and /dev/zero rows are read, as those are the ones that could
  // block or never end.
  Deadline deadline;
  const std::string pub = FileContents(Path("a.pub"));
  const std::string pem = FileContents(Path("a.pem"));
  // PEM allows explanatory text before a block.
  MakeFile(Path("padded.pub"),
           std::string(kMaxKeyFileSize - pub.size() - 1, 'x') + "\n" + pub);
  // One "x" more than padded.pub. With a 113-byte key, padded.pub is 16270 + 1 + 113 = 16384
  // bytes, exactly the limit, and this file is 16385.
  MakeFile(Path("oversized.pub"),
           std::string(kMaxKeyFileSize - pub.size(), 'x') + "\n" + pub);
  // The valid public key comes first, so a reader that stopped after one block would wrongly
  // accept this file. The same goes for two.pub.
  MakeFile(Path("pub-then-private.pem"), pub + pem);
  MakeFile(Path("two.pub"), pub + FileContents(Path("b.pub")));
  MakeFile(Path("empty.pub"), "");
  MakeFile(
      Path("openssh.pub"),
      "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIB3jZ0n8yH0WtV0bFp9Q user@host\n");
  // "!" is outside the base64 alphabet, so decoding the armour itself fails. In not-der.pub the
  // base64 is well formed and the failure comes one step later, when the key is parsed; the two
  // expected messages differ accordingly.
  MakeFile(Path("bad-base64.pub"),
           "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2Vw!!!!\n"
           "-----END PUBLIC KEY-----\n");
  MakeFile(Path("not-der.pub"),
           "-----BEGIN PUBLIC KEY-----\nAAECAwQFBgcICQ==\n"
           "-----END PUBLIC KEY-----\n");
  // Ed25519 keys of 31 bytes, and of 32 with a NULL parameter.
  MakeFile(Path("short.pub"),
           "-----BEGIN PUBLIC KEY-----\n"
           "MCkwBQYDK2VwAyAAAQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHw==\n"
           "-----END PUBLIC KEY-----\n");
  MakeFile(Path("parameter.pub"),
           "-----BEGIN PUBLIC KEY-----\n"
           "MCwwBwYDK2VwBQADIQABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4fIA==\n"
           "-----END PUBLIC KEY-----\n");
  fstest::MakeSymlink("/dev/zero", Path("zero.pub"));
  // Nothing ever opens the write end, so an ordinary blocking open for reading would wait here for
  // good.
  ASSERT_EQ(mkfifo(Path("fifo.pub").c_str(), 0600), 0);
  fstest::MakeDirectory(Path("dir.pub"));

  const std::string not_ed25519 = ", not Ed25519";
  const std::string private_key =
      "a private key, not a public key (checking never needs a private key)";
  // The error column leaves out the "<path>: " prefix, which the loop adds before comparing.
  const struct {
    const char* label;
    std::string file;
    std::string error;  // Empty: accepted, with the raw key openssl reads.
  } cases[] = {
      {"Ed25519 public key", "a.pub", ""},
      {"key after text, at the size limit", "padded.pub", ""},
      {"one byte over the size limit", "oversized.pub",
       "larger than 16384 bytes, not a PEM public key"},
      {"RSA public key", "rsa.pub", "RSA key" + not_ed25519},
      {"RSA public key, PKCS#1 form", "rsa-pkcs1.pub", "RSA key" + not_ed25519},
      {"EC public key", "ec.pub", "EC (prime256v1) key" + not_ed25519},
      {"Ed448 public key", "ed448.pub", "Ed448 key" + not_ed25519},
      {"X25519 public key", "x25519.pub", "X25519 key" + not_ed25519},
      {"private key", "a.pem", private_key},
      {"encrypted private key, no prompt", "a-enc.pem", private_key},
      {"public key followed by a private key", "pub-then-private.pem",
       private_key},
      {"two public keys", "two.pub", "more than one public key"},
      {"certificate", "a-cert.pem",
       "not a PEM public key but a PEM CERTIFICATE"},
      {"DER public key", "a.der", "not a PEM public key"},
      {"empty file", "empty.pub", "not a PEM public key"},
      {"OpenSSH public key", "openssh.pub",
       "an OpenSSH public key, not a PEM public key"},
      {"damaged base64", "bad-base64.pub",
       "not a PEM public key: damaged PEM text"},
      {"base64 of no key", "not-der.pub", "not a PEM public key: damaged key"},
      {"Ed25519 key one byte short", "short.pub", "damaged Ed25519 key"},
      {"Ed25519 key with a parameter", "parameter.pub", "damaged Ed25519 key"},
      {"link to /dev/zero", "zero.pub", "not a regular file"},
      {"FIFO", "fifo.pub", "not a regular file"},
      {"directory", "dir.pub", "not a regular file"},
      {"missing file", "missing.pub", "cannot open: No such file or directory"},
  };
  for (const auto& c : cases) {
    ManifestKey key;
    std::string error;
    int code = 0;
    const bool read =
        Succeeded(ReadManifestKey(FsPath(Path(c.file)), &key), &error, &code);
    // Checked for refused files too, which is stricter than the header's promise: there *key is
    // unspecified after an error, but here the name must be filled in even for a missing file.
    EXPECT_EQ(key.name, Path(c.file)) << c.label;
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.label << ": " << error;
      // Both accepted files hold key a, with or without text before it, so one expected value
      // serves them.
      EXPECT_EQ(std::string(key.key.begin(), key.key.end()), RawKey("a.pub"))
          << c.label;
    } else {
      EXPECT_FALSE(read) << c.label;
      EXPECT_EQ(error, Path(c.file) + ": " + c.error) << c.label;
      // Only the missing file cannot be opened; its errno is the code.
      EXPECT_EQ(code, c.error.starts_with("cannot open") ? ENOENT : 0)
          << c.label;
    }
  }
}

TEST_F(ManifestSignatureTest, UnreadableKeyFile) {
  // Root is needed to switch to another user, and root itself would not be stopped by the file's
  // mode.
  if (!fstest::CanBecomeNobody()) GTEST_SKIP() << "needs root";
  MakeFile(Path("secret.pub"), FileContents(Path("a.pub")), 0600);
  // Privileges are dropped in a child so that the test process keeps its own. A gtest failure
  // recorded in the child would not reach the parent, so each outcome has its own exit code: 3
  // could not switch user, 1 the read succeeded, 2 an errno other than EACCES, 0 refused as
  // expected with the message sent through out.
  const fstest::ChildResult child = fstest::RunInChild([](int out) {
    if (!fstest::BecomeNobody()) return 3;
    ManifestKey key;
    const Status status = ReadManifestKey(FsPath(Path("secret.pub")), &key);
    if (status.ok()) return 1;
    if (status.error().code != EACCES) return 2;
    fstest::WriteAllTo(out, status.error().message);
    return 0;
  });
  ASSERT_TRUE(child.exited);
  ASSERT_EQ(child.exit_code, 0);
  EXPECT_EQ(child.output,
            Path("secret.pub") + ": cannot open: Permission denied");
}

TEST_F(ManifestSignatureTest, ReadsSignaturesOfExactlyTheSize) {
  Deadline deadline;
  const std::string good = FileContents(Path("message.sig"));
  ASSERT_EQ(good.size(), kSignatureSize);
  MakeFile(Path("truncated.sig"), good.substr(0, 63));
  // A full valid signature plus a newline: the extra byte must cause a refusal, not be trimmed or
  // ignored.
  MakeFile(Path("long.sig"), good + "\n");
  MakeFile(Path("empty.sig0"), "");
  MakeFile(Path("large.sig"), std::string(1 << 20, 's'));
  fstest::MakeSymlink("/dev/zero", Path("zero.sig"));
  // A regular file whose reported size is 0 although reading it yields more than 64 bytes. Only
  // the attempt to read a 65th byte reveals this, and the expected message says "more than 64
  // bytes" because no exact size is known. The empty file also reports 0 but yields nothing, so
  // the size alone can't separate the two.
  fstest::MakeSymlink("/proc/self/status", Path("proc.sig"));
  ASSERT_EQ(mkfifo(Path("fifo.sig").c_str(), 0600), 0);
  fstest::MakeDirectory(Path("dir.sig"));
  const std::string not_signature = ", not 64: not an Ed25519 signature";
  const struct {
    const char* label;
    std::string file;
    std::string error;  // Empty: read, with the file's bytes.
  } cases[] = {
      {"64 bytes", "message.sig", ""},
      {"truncated", "truncated.sig", "63 bytes" + not_signature},
      {"one byte too many", "long.sig", "65 bytes" + not_signature},
      {"empty", "empty.sig0", "0 bytes" + not_signature},
      {"1 MiB", "large.sig", "1048576 bytes" + not_signature},
      {"longer than its size says", "proc.sig",
       "more than 64 bytes: not an Ed25519 signature"},
      {"link to /dev/zero", "zero.sig", "not a regular file"},
      {"FIFO", "fifo.sig", "not a regular file"},
      {"directory", "dir.sig", "not a regular file"},
      {"missing", "missing.sig", "cannot open: No such file or directory"},
  };
  for (const auto& c : cases) {
    ManifestSignature signature{};
    std::string error;
    int code = 0;
    const bool read = Succeeded(
        ReadManifestSignature(FsPath(Path(c.file)), &signature), &error, &code);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.label << ": " << error;
      EXPECT_EQ(std::string(signature.begin(), signature.end()), good)
          << c.label;
    } else {
      EXPECT_FALSE(read) << c.label;
      EXPECT_EQ(error, Path(c.file) + ": " + c.error) << c.label;
      // Only a failed open carries an errno. Refusals over size or file type have code 0.
      EXPECT_EQ(code, c.error.starts_with("cannot open") ? ENOENT : 0)
          << c.label;
    }
  }
}

// The whole check: keys are read before the signature, and a refusal names
// the file it is about.
TEST_F(ManifestSignatureTest, ChecksAManifestAsOneStep) {
  const std::string message = FileContents(Path("message"));
  const FsPath signature(Path("message.sig"));
  // The third row has two faults, an RSA key and a missing signature file, and expects the key's
  // message, which pins the order of the checks. Its first key is good, so the reader must also go
  // on past it to the second.
  const struct {
    const char* label;
    std::string signature;
    std::vector<std::string> keys;
    // Holds the matched key's name when checked is true, and otherwise the complete error line,
    // path included.
    std::string matched_or_error;
    bool checked;
    int code;  // Of the refusal.
  } cases[] = {
      {"second key matches",
       Path("message.sig"),
       {"b.pub", "a.pub"},
       Path("a.pub"),
       true,
       0},
      {"no key matches",
       Path("message.sig"),
       {"b.pub", "c.pub"},
       Path("message.sig") + ": signature matches none of the keys in " +
           Path("b.pub") + ", " + Path("c.pub"),
       false,
       0},
      {"a key refused before a missing signature",
       Path("missing.sig"),
       {"a.pub", "rsa.pub"},
       Path("rsa.pub") + ": RSA key, not Ed25519",
       false,
       0},
      {"missing signature",
       Path("missing.sig"),
       {"a.pub"},
       Path("missing.sig") + ": cannot open: No such file or directory",
       false,
       ENOENT},
  };
  for (const auto& c : cases) {
    std::vector<FsPath> keys;
    for (const std::string& key : c.keys) keys.emplace_back(Path(key));
    // A marker that must survive a refusal, since *matched_key may be set only on success.
    std::string matched = "unchanged";
    std::string error;
    int code = 0;
    const bool checked = Succeeded(
        CheckManifestSignature(message, FsPath(c.signature), keys, &matched),
        &error, &code);
    EXPECT_EQ(checked, c.checked) << c.label;
    EXPECT_EQ(checked ? matched : error, c.matched_or_error) << c.label;
    if (!checked) {
      EXPECT_EQ(matched, "unchanged") << c.label;
      EXPECT_EQ(code, c.code) << c.label;
    }
  }
}

// A file name is written as one line of message text, whatever it holds.
TEST_F(ManifestSignatureTest, NamesAreOneLine) {
  // The file is never created. The read fails at opening, and that is enough to bring the name
  // into both the message and key.name.
  const std::string name = Path("new\nline.pub");
  ManifestKey key;
  std::string error;
  EXPECT_FALSE(Succeeded(ReadManifestKey(FsPath(name), &key), &error));
  EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  EXPECT_EQ(key.name.find('\n'), std::string::npos) << key.name;
  ManifestSignature signature;
  EXPECT_FALSE(Succeeded(
      ReadManifestSignature(FsPath(Path("new\nline.sig")), &signature),
      &error));
  EXPECT_EQ(error.find('\n'), std::string::npos) << error;
}

// Random bytes, bare and inside PEM armour, are refused with one line; the
// fuzz target manifest_key runs the same property on many more inputs.
TEST_F(ManifestSignatureTest, RandomKeyTextIsRefusedInOneLine) {
  // A fixed seed, with a generator whose sequence the C++ standard defines, gives the same inputs
  // on each run, so a failing round can be reproduced by its number.
  std::mt19937 random(20261231);
  for (int round = 0; round < 200; ++round) {
    // Lengths run from 0 to 299, so empty text and an empty PEM body can occur as well.
    std::string bytes(random() % 300, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random());
    for (const std::string& text :
         {bytes, "-----BEGIN PUBLIC KEY-----\n" + bytes +
                     "\n-----END PUBLIC KEY-----\n"}) {
      std::array<uint8_t, 32> key;
      std::string error;
      EXPECT_FALSE(Succeeded(ParseManifestKey(text, &key), &error)) << round;
      EXPECT_FALSE(error.empty()) << round;
      for (char byte : error) {
        // Accepts printable ASCII only, from space to "~". A newline (0x0a) fails the lower bound,
        // and a byte of 0x80 or more fails whether char is signed (it is negative) or unsigned (it
        // is above 0x7e), so no raw input byte of that kind can leak into the message.
        EXPECT_TRUE(byte >= 0x20 && byte < 0x7f) << round << ": " << error;
      }
    }
  }
}

}  // namespace
}  // namespace payload
