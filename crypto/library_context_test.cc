#include "crypto/library_context.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "crypto/openssl_command.h"
#include "gtest/gtest.h"
#include "testing/test_tree.h"

namespace payload {
namespace {

using fstest::ChildResult;
using fstest::TempDir;

// Configurations that stop a libcrypto which reads them from hashing at all.
struct HostileConfig {
  const char* label;
  const char* text;
};

const HostileConfig kHostileConfigs[] = {
    {"properties that no loaded provider meets",
     "openssl_conf = init\n"
     "[init]\n"
     "alg_section = algorithms\n"
     "[algorithms]\n"
     "default_properties = fips=yes\n"},
    {"a provider module that does not exist",
     "openssl_conf = init\n"
     "[init]\n"
     "providers = providers\n"
     "[providers]\n"
     "missing = missing_provider\n"
     "[missing_provider]\n"
     "module = /nonexistent/provider.so\n"
     "activate = 1\n"},
};

// printf abc | sha256sum
constexpr char kAbcDigest[] =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n";

// The command line that runs crypto_test_helper with args.
std::vector<std::string> Helper(const std::vector<std::string>& args) {
  std::vector<std::string> argv;
#ifdef PAYLOAD_TEST_EMULATOR
  argv.push_back(PAYLOAD_TEST_EMULATOR);
#endif
  argv.push_back(PAYLOAD_CRYPTO_TEST_HELPER);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Runs argv with OPENSSL_CONF set to config and standard error discarded;
// output is what it writes to standard output.
ChildResult RunWithConfig(const std::string& config,
                          const std::vector<std::string>& argv) {
  return fstest::RunInChild([&](int out_fd) {
    dup2(out_fd, STDOUT_FILENO);
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, STDERR_FILENO);
    setenv("OPENSSL_CONF", config.c_str(), 1);
    std::vector<char*> args;
    for (const std::string& arg : argv) {
      args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    execvp(args[0], args.data());
    return 127;
  });
}

TEST(LibraryContextTest, HashesAndVerifiesWhateverOpensslConfSays) {
  TempDir dir;
  const std::string message = dir / "message";
  fstest::MakeFile(message, "signed bytes\n");
  ASSERT_TRUE(cryptotest::MakeEd25519Key(dir / "key"));
  ASSERT_TRUE(cryptotest::SignFile(dir / "key.pem", message, dir / "sig"));

  for (const HostileConfig& config : kHostileConfigs) {
    const std::string path = dir / "openssl.cnf";
    fstest::MakeFile(path, config.text);
    // The configuration is hostile indeed: the openssl command, which
    // reads it, cannot hash under it.
    const ChildResult openssl =
        RunWithConfig(path, {"openssl", "dgst", "-sha256", message});
    EXPECT_TRUE(openssl.exited && openssl.exit_code != 0)
        << config.label << ": " << openssl.output;

    const ChildResult hashed = RunWithConfig(path, Helper({"sha256", "abc"}));
    EXPECT_TRUE(hashed.exited && hashed.exit_code == 0) << config.label;
    EXPECT_EQ(hashed.output, kAbcDigest) << config.label;

    const ChildResult verified = RunWithConfig(
        path, Helper({"verify", message, dir / "sig", dir / "key.pub"}));
    EXPECT_TRUE(verified.exited && verified.exit_code == 0) << config.label;
    EXPECT_EQ(verified.output, "matched 0\n") << config.label;
  }
}

bool HaveStrace() {
  const ChildResult result = fstest::RunProgram({"strace", "-V"});
  return result.exited && result.exit_code == 0;
}

// The file operations of argv run under strace, one per line.
std::string FileCallsOf(const TempDir& dir, const std::string& config,
                        const std::vector<std::string>& argv) {
  const std::string log = dir / "strace.log";
  std::vector<std::string> traced = {"strace", "-f", "-o",
                                     log,      "-e", "trace=%file"};
  traced.insert(traced.end(), {"-E", "OPENSSL_CONF=" + config, "-E",
                               fstest::kNoLeakCheckUnderTrace});
  traced.insert(traced.end(), argv.begin(), argv.end());
  fstest::RunProgram(traced);
  return fstest::FileContents(log);
}

TEST(LibraryContextTest, OpensNoConfigurationFile) {
  if (!HaveStrace()) GTEST_SKIP() << "strace is not available";
  TempDir dir;
  const std::string config = dir / "watched.cnf";
  fstest::MakeFile(config, "# read, but changes nothing\n");
  // The method sees a configuration being read.
  const std::string openssl =
      FileCallsOf(dir, config, {"openssl", "dgst", "-sha256", config});
  ASSERT_NE(openssl.find("\"" + config + "\", O_RDONLY"), std::string::npos)
      << openssl;

  // strace starts a cross-built helper through the emulator itself; either
  // way the helper's path is in the trace.
  const std::string ours =
      FileCallsOf(dir, config, {PAYLOAD_CRYPTO_TEST_HELPER, "sha256", "abc"});
  ASSERT_NE(ours.find("\"" PAYLOAD_CRYPTO_TEST_HELPER "\""), std::string::npos)
      << ours;
  // Neither the named configuration nor the system's openssl.cnf.
  EXPECT_EQ(ours.find(".cnf\""), std::string::npos) << ours;
}

// A libcrypto that cannot start says which step it refused, and the hash
// that needed it passes that on.
TEST(LibraryContextTest, RefusalNamesTheStep) {
  const ChildResult result =
      RunWithConfig("", Helper({"sha256-without-memory"}));
  EXPECT_TRUE(result.exited && result.exit_code == 1) << result.output;
  EXPECT_EQ(result.output.rfind("libcrypto failed to initialise", 0), 0u)
      << result.output;
}

}  // namespace
}  // namespace payload
