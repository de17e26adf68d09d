/*
 * Feeds argument lists to ParseVerifyCommandLine and compares the VerifyCommand it returns with
 * what is expected: the action, the fields that go with it, or the exact text of a usage error.
 * Broad behaviour is checked through tables whose rows run in a loop, while option spellings and
 * combinations are checked field by field on single commands. The tests share no state, so they
 * can run in any order. The exclusion test also writes a temporary list file, which has to exist
 * before the command line naming it is parsed.
 */
#include "tools/payload_verify/command_line.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace payload {
namespace {

using Action = VerifyCommand::Action;

// Puts each path in brackets so that a list can be compared as one string with its order and
// boundaries visible: paths a/b and c give "[a/b][c]", while one path "a/bc" gives "[a/bc]". An
// empty list gives "", which tells it apart from a list holding one empty path, "[]".
std::string Joined(const std::vector<FsPath>& paths) {
  std::string text;
  for (const FsPath& path : paths) text += "[" + path.bytes() + "]";
  return text;
}

// Operands: the directory, then PATHs made canonical (or the FILEs of
// --hash); the error text for a usage error.
TEST(ParseVerifyCommandLineTest, ActionsOperandsAndErrors) {
  // One row per command line. The args are views of string literals, which live as long as the
  // program, so the table can hold them without copies.
  const struct {
    const char* label;
    std::vector<std::string_view> args;
    Action action;
    // Its meaning follows action: the expected directory for kVerify, the expected message for
    // kUsageError. For the other actions it is not compared, and the rows leave it empty.
    std::string dir_or_error;
    // The expected flags.paths as Joined writes them, not compared for a usage error. An empty
    // string means no restriction to certain entries: in the row {"t", "a", "."} the "." covers
    // the whole tree, so "a" is dropped too and the list comes out empty.
    std::string paths;
  } cases[] = {
      {"no arguments", {}, Action::kVerify, ".", ""},
      {"a directory", {"tree"}, Action::kVerify, "tree", ""},
      {"a lone dash is a name", {"-"}, Action::kVerify, "-", ""},
      {"options ended", {"--", "--help"}, Action::kVerify, "--help", ""},
      {"paths made canonical",
       {"t", "./a//b/", "c/.", "x/./y"},
       Action::kVerify,
       "t",
       "[a/b][c][x/y]"},
      {"the whole tree", {"t", "a", "."}, Action::kVerify, "t", ""},
      {"hash files",
       {"--hash", "a", "-", "../b"},
       Action::kHash,
       "",
       "[a][-][../b]"},
      {"help", {"--help"}, Action::kHelp, "", ""},
      {"short help", {"-h"}, Action::kHelp, "", ""},
      {"version", {"-V"}, Action::kVersion, "", ""},
      {"help after a directory", {"tree", "--help"}, Action::kHelp, "", ""},
      {"first of help and version",
       {"--version", "-h"},
       Action::kVersion,
       "",
       ""},
      {"an error before help wins",
       {"-x", "--help"},
       Action::kUsageError,
       "invalid option -- 'x'",
       ""},
      {"unknown long option",
       {"--bogus"},
       Action::kUsageError,
       "unrecognized option '--bogus'",
       ""},
      {"an abbreviation", {"--he"}, Action::kHelp, "", ""},
      {"an abbreviation of what no option starts with",
       {"--helpful"},
       Action::kUsageError,
       "unrecognized option '--helpful'",
       ""},
      // An empty name is the start of every name, but abbreviates none.
      {"an empty long option",
       {"--=x"},
       Action::kUsageError,
       "unrecognized option '--=x'",
       ""},
      {"an ambiguous abbreviation",
       {"--s"},
       Action::kUsageError,
       "option '--s' is ambiguous; possibilities: '--status' '--strict' "
       "'--subset' '--signature'",
       ""},
      {"an ambiguous abbreviation with a value",
       {"--h=x"},
       Action::kUsageError,
       "option '--h=x' is ambiguous; possibilities: '--hash' '--help'",
       ""},
      {"--c: --compare or sha256sum's --check",
       {"--c", "old", "new"},
       Action::kUsageError,
       "option '--c' is ambiguous; possibilities: '--compare' '--check'",
       ""},
      {"--co abbreviates --compare",
       {"--co", "o", "n"},
       Action::kCompare,
       "",
       ""},
      {"an abbreviation that needs an argument",
       {"--man"},
       Action::kUsageError,
       "option '--manifest' requires an argument",
       ""},
      {"--ver: --verbose or --version",
       {"--ver"},
       Action::kUsageError,
       "option '--ver' is ambiguous; possibilities: '--verbose' '--version'",
       ""},
      {"an abbreviated flag with a value",
       {"--qu=1"},
       Action::kUsageError,
       "option '--quiet' doesn't allow an argument",
       ""},
      // sha256sum's habit: the manifest named with -c, as a checksum list.
      {"-c",
       {"-c", "payload.json"},
       Action::kUsageError,
       "option '-c' is not needed: 'payload-verify [DIR]' checks DIR against "
       "DIR/payload.json, 'payload-verify -m FILE [DIR]' against FILE",
       ""},
      {"-c bundled",
       {"-qc"},
       Action::kUsageError,
       "option '-c' is not needed: 'payload-verify [DIR]' checks DIR against "
       "DIR/payload.json, 'payload-verify -m FILE [DIR]' against FILE",
       ""},
      {"--check with a value",
       {"--check=payload.json"},
       Action::kUsageError,
       "option '--check' is not needed: 'payload-verify [DIR]' checks DIR "
       "against DIR/payload.json, 'payload-verify -m FILE [DIR]' against FILE",
       ""},
      {"--check abbreviated",
       {"--ch", "--help"},
       Action::kUsageError,
       "option '--check' is not needed: 'payload-verify [DIR]' checks DIR "
       "against DIR/payload.json, 'payload-verify -m FILE [DIR]' against FILE",
       ""},
      {"option shown escaped",
       {"--\n"},
       Action::kUsageError,
       "unrecognized option '--\\x0a'",
       ""},
      {"missing argument",
       {"--jobs"},
       Action::kUsageError,
       "option '--jobs' requires an argument",
       ""},
      {"too many jobs",
       {"-j1025"},
       Action::kUsageError,
       "invalid number of jobs: '1025' (give 1 to 1024)",
       ""},
      {"jobs with a sign",
       {"-j", "+2"},
       Action::kUsageError,
       "invalid number of jobs: '+2' (give 1 to 1024)",
       ""},
      {"empty directory",
       {""},
       Action::kUsageError,
       "empty directory name",
       ""},
      {"empty PATH", {"t", ""}, Action::kUsageError, "empty PATH", ""},
      {"absolute PATH",
       {"t", "/a"},
       Action::kUsageError,
       "PATH '/a' is absolute; give it relative to DIR",
       ""},
      {"PATH above DIR",
       {"t", "a/.."},
       Action::kUsageError,
       "PATH 'a/..' has a '..' component",
       ""},
      {"hash with strict",
       {"--hash", "--strict", "a"},
       Action::kUsageError,
       "--hash takes no --strict",
       ""},
      {"hash with ignore-missing",
       {"--hash", "--ignore-missing", "a"},
       Action::kUsageError,
       "--hash takes no --ignore-missing",
       ""},
      {"hash with a key",
       {"--hash", "-k", "k.pub", "a"},
       Action::kUsageError,
       "--hash takes no --key",
       ""},
      {"empty key name",
       {"--key="},
       Action::kUsageError,
       "empty key file name",
       ""},
      {"key from standard input",
       {"-k", "-"},
       Action::kUsageError,
       "a key cannot come from standard input; name its file",
       ""},
      {"signature from standard input",
       {"-k", "k", "--signature=-"},
       Action::kUsageError,
       "a signature cannot come from standard input; name its file",
       ""},
      // Nothing would check it: a signature given alone is a mistake, not
      // a check passed.
      {"signature without a key",
       {"--signature", "s"},
       Action::kUsageError,
       "--signature needs a --key to check it with",
       ""},
      {"signed manifest from standard input, no signature",
       {"-m", "-", "-k", "k.pub"},
       Action::kUsageError,
       "a manifest from standard input needs --signature with --key",
       ""},
      {"signed manifest from standard input with a signature",
       {"-m", "-", "-k", "k.pub", "--signature", "s", "t"},
       Action::kVerify,
       "t",
       ""},
      {"compare: PATHs made canonical",
       {"--compare", "old.json", "-", "./a//", "b/."},
       Action::kCompare,
       "",
       "[a][b]"},
      {"compare with the whole tree",
       {"o", "n", "a", ".", "--compare"},
       Action::kCompare,
       "",
       ""},
      {"compare, one manifest only",
       {"--compare", "old.json"},
       Action::kUsageError,
       "--compare needs OLD and NEW",
       ""},
      {"compare, both on standard input",
       {"--compare", "-", "-"},
       Action::kUsageError,
       "--compare reads at most one manifest from standard input",
       ""},
      {"compare with a manifest",
       {"--compare", "-m", "m", "o", "n"},
       Action::kUsageError,
       "--compare takes no --manifest; give OLD and NEW",
       ""},
      {"compare with hash",
       {"--compare", "--hash", "o", "n"},
       Action::kUsageError,
       "--compare takes no --hash",
       ""},
      {"compare with one signature",
       {"--compare", "-k", "k", "--signature=s", "o", "n"},
       Action::kUsageError,
       "--compare takes no --signature; name them with --old-signature and "
       "--new-signature",
       ""},
      {"compare, empty manifest name",
       {"--compare", "o", ""},
       Action::kUsageError,
       "empty manifest name",
       ""},
      {"compare, empty PATH",
       {"--compare", "o", "n", ""},
       Action::kUsageError,
       "empty PATH",
       ""},
      {"compare, absolute PATH",
       {"--compare", "o", "n", "/a"},
       Action::kUsageError,
       "PATH '/a' is absolute; give it relative to the manifests' root",
       ""},
      {"compare, PATH leaving the root",
       {"--compare", "o", "n", "a/../.."},
       Action::kUsageError,
       "PATH 'a/../..' has a '..' component",
       ""},
      {"new signature without a key",
       {"--compare", "--new-signature=s", "o", "n"},
       Action::kUsageError,
       "--new-signature needs a --key to check it with",
       ""},
      {"old signature without compare",
       {"-k", "k", "--old-signature", "s"},
       Action::kUsageError,
       "--old-signature needs --compare",
       ""},
      {"signed OLD from standard input, no signature",
       {"--compare", "-k", "k", "-", "n"},
       Action::kUsageError,
       "a manifest from standard input needs --old-signature with --key",
       ""},
      {"signed NEW from standard input, no signature",
       {"--compare", "-k", "k", "--old-signature=s", "o", "-"},
       Action::kUsageError,
       "a manifest from standard input needs --new-signature with --key",
       ""},
      {"signature for compare from standard input",
       {"--compare", "-k", "k", "--new-signature=-", "o", "n"},
       Action::kUsageError,
       "a signature cannot come from standard input; name its file",
       ""},
  };
  // The checks in the loop are EXPECTs, so one wrong row does not hide the results of those after
  // it; the label tells which row failed.
  for (const auto& c : cases) {
    const VerifyCommand command = ParseVerifyCommandLine(c.args);
    EXPECT_EQ(command.action, c.action) << c.label;
    // The directory is compared for kVerify alone, because in the other rows the same column holds
    // a message or nothing.
    if (c.action == Action::kVerify) {
      EXPECT_EQ(command.location.dir.bytes(), c.dir_or_error) << c.label;
    }
    // A usage error is matched by its full text, so a change of wording in the parser has to be
    // made in the table as well. What the parser had gathered in the other fields by then is not
    // looked at.
    if (c.action == Action::kUsageError) {
      EXPECT_EQ(command.error, c.dir_or_error) << c.label;
    } else {
      // This also covers help and version, whose path list must be empty. For --hash the names
      // must come through unchanged, "../b" and "-" included, whereas a check or a comparison
      // refuses "..".
      EXPECT_EQ(Joined(command.flags.paths), c.paths) << c.label;
    }
  }
}

// Options in every spelling GNU tools accept, anywhere among the operands.
TEST(ParseVerifyCommandLineTest, OptionSpellings) {
  // In "-qj3" the q takes no argument, so the bundle goes on to j, which takes the rest, "3", as
  // its value. The operands are told apart by position among themselves: "dir" is the first and
  // "p" the second, although three options stand between them.
  const VerifyCommand a = ParseVerifyCommandLine(
      {"-qj3", "dir", "--manifest=m.json", "--strict", "--json", "p"});
  EXPECT_EQ(a.action, Action::kVerify);
  // The last term makes sure that neither --quiet nor --strict, which shares its first letters
  // with --status, sets status_only.
  EXPECT_TRUE(a.flags.quiet && a.flags.strict && a.flags.json &&
              !a.flags.status_only);
  EXPECT_EQ(a.jobs, 3u);
  EXPECT_EQ(a.location.manifest, FsPath("m.json"));
  EXPECT_EQ(a.location.dir, FsPath("dir"));
  EXPECT_EQ(Joined(a.flags.paths), "[p]");

  // The manifest is named twice and the later name replaces the earlier. "-mother" is -m with
  // "other" attached, not a bundle of short options, because an option that takes an argument uses
  // up the rest of its word.
  const VerifyCommand b = ParseVerifyCommandLine(
      {"-m", "-", "--jobs", "7", "--status", "--progress", "-mother"});
  EXPECT_EQ(b.location.manifest, FsPath("other"));
  EXPECT_EQ(b.jobs, 7u);
  EXPECT_TRUE(b.flags.status_only);
  // Leaving out entries is never implied: the flag stays off here and is turned on by its own
  // option in the next check.
  EXPECT_FALSE(b.flags.ignore_missing);
  EXPECT_TRUE(
      ParseVerifyCommandLine({"--ignore-missing"}).flags.ignore_missing);
  EXPECT_EQ(b.progress, ProgressMode::kOn);
  // The later of two contradicting options wins, so --no-progress after --progress gives kOff.
  EXPECT_EQ(ParseVerifyCommandLine({"--progress", "--no-progress"}).progress,
            ProgressMode::kOff);
  // With neither option the choice stays open as kAuto, distinct from an explicit on or off.
  EXPECT_EQ(ParseVerifyCommandLine({}).progress, ProgressMode::kAuto);
  // Keys in their order, repeated and bundled.
  const VerifyCommand c =
      ParseVerifyCommandLine({"-qka.pub", "--key", "b.pub", "--key=c.pub", "-k",
                              "-d.pub", "--signature=s.sig"});
  // Unlike -m, a repeated --key adds to the list instead of replacing it, and the order given is
  // kept. "-qka.pub" is q followed by k with "a.pub" attached. "-d.pub" follows -k as a separate
  // word and is taken as its argument in spite of the leading dash.
  EXPECT_EQ(Joined(c.location.keys), "[a.pub][b.pub][c.pub][-d.pub]");
  EXPECT_TRUE(c.flags.quiet);
  // The signature is optional, and an empty optional is unequal to any path, so this checks both
  // that it is set and what it holds.
  EXPECT_EQ(c.location.signature, FsPath("s.sig"));
  // A key without a signature is accepted and leaves the field empty. The reverse, a signature
  // without a key, is a usage error in the table above.
  EXPECT_FALSE(
      ParseVerifyCommandLine({"-k", "a"}).location.signature.has_value());
  // Long options abbreviated, with attached and separate arguments.
  const VerifyCommand d = ParseVerifyCommandLine(
      {"--stat", "--man=M", "--str", "--job", "2", "--sig", "s", "--k=k.pub",
       "--no", "--qui", "--js"});
  // Each abbreviation is just long enough to fit one option: "--stat" parts from --strict at its
  // third letter, and "--js" from --jobs at its second. One that became ambiguous, say through a
  // new option, would give kUsageError, and the message printed here would name the candidates.
  EXPECT_EQ(d.action, Action::kVerify) << d.error;
  EXPECT_TRUE(d.flags.status_only && d.flags.strict && d.flags.quiet &&
              d.flags.json);
  EXPECT_EQ(d.location.manifest, FsPath("M"));
  EXPECT_EQ(d.jobs, 2u);
  EXPECT_EQ(d.location.signature, FsPath("s"));
  EXPECT_EQ(Joined(d.location.keys), "[k.pub]");
  // "--no" stands for --no-progress, so an abbreviation may end in the middle of a hyphenated
  // name.
  EXPECT_EQ(d.progress, ProgressMode::kOff);
  EXPECT_EQ(ParseVerifyCommandLine({"--pro"}).progress, ProgressMode::kOn);
  // One letter less, "--h", would fit --help as well and be refused as ambiguous.
  EXPECT_EQ(ParseVerifyCommandLine({"--ha", "f"}).action, Action::kHash);
  // "--vers" is the shortest form that reaches --version, since "--ver" also starts --verbose.
  EXPECT_EQ(ParseVerifyCommandLine({"--vers"}).action, Action::kVersion);
  // -v, bundled and abbreviated.
  EXPECT_FALSE(d.flags.verbose);
  // The vector type is spelled out for each element because a range-for cannot deduce a type from
  // nested braces.
  for (const auto& args : {std::vector<std::string_view>{"-v"},
                           std::vector<std::string_view>{"-qvj2"},
                           std::vector<std::string_view>{"--verb", "dir"}}) {
    const VerifyCommand v = ParseVerifyCommandLine(args);
    EXPECT_EQ(v.action, Action::kVerify) << v.error;
    // In "-qvj2" the v must be seen between q and j; after j the rest of the word would be its
    // number. The first argument identifies the spelling that failed.
    EXPECT_TRUE(v.flags.verbose) << args.front();
  }
  // --compare: the two manifests and their signatures.
  const VerifyCommand e = ParseVerifyCommandLine(
      {"-k", "k.pub", "--compare", "--old-signature=o.sig", "ole.json", "-",
       "--new-signature", "n.sig", "--json"});
  // --compare takes no argument itself. OLD and NEW are the first two operands, here "ole.json"
  // and "-", wherever the options stand among them.
  EXPECT_EQ(e.action, Action::kCompare);
  EXPECT_EQ(e.old_manifest.manifest, FsPath("ole.json"));
  // Standard input is allowed for NEW although a key is given, because --new-signature names its
  // signature. Without that option the same combination is refused, as a row of the first table
  // shows.
  EXPECT_EQ(e.new_manifest.manifest, FsPath("-"));
  // A single --key applies to both manifests, so each location must hold it.
  EXPECT_EQ(Joined(e.old_manifest.keys), "[k.pub]");
  EXPECT_EQ(Joined(e.new_manifest.keys), "[k.pub]");
  // The two signatures have different names so that swapping OLD and NEW in the parser would be
  // noticed.
  EXPECT_EQ(e.old_manifest.signature, FsPath("o.sig"));
  EXPECT_EQ(e.new_manifest.signature, FsPath("n.sig"));
  EXPECT_TRUE(e.flags.json);
  // Manifests read from files need no named signature with a key; the field then stays empty
  // instead of getting a default name.
  EXPECT_FALSE(ParseVerifyCommandLine({"--compare", "-k", "k", "o", "n"})
                   .old_manifest.signature.has_value());
  // The argument of -m is taken whole, even when it looks like an option.
  EXPECT_EQ(ParseVerifyCommandLine({"-m", "--help"}).location.manifest,
            FsPath("--help"));
}

// Every --exclude and the lines of every --exclude-from, for a check and
// a comparison; a pattern that cannot be parsed or a list that cannot be
// read is a usage error naming it.
TEST(ParseVerifyCommandLineTest, Exclusions) {
  // mkstemp replaces the six X's in place, so this has to be a writable array and not a pointer to
  // a literal.
  char name[] = "/tmp/command_line_test.XXXXXX";
  const int fd = ::mkstemp(name);
  // An ASSERT, since the write below needs a valid descriptor.
  ASSERT_GE(fd, 0);
  // Four lines, of which two are patterns: the comment and the empty line must add nothing to the
  // list.
  const std::string list = "# comment\n*.o\n\ncache/\n";
  // A short write counts as failure, because the parser would then read an incomplete list. The
  // cast matches the signed result of write, which is -1 on error.
  ASSERT_EQ(::write(fd, list.data(), list.size()),
            static_cast<ssize_t>(list.size()));
  ::close(fd);
  // Built after mkstemp, when the file's name is final. The argument lists hold views, so this
  // string has to stay alive while the parser reads them.
  const std::string from = std::string("--exclude-from=") + name;
  const VerifyCommand a =
      ParseVerifyCommandLine({"--exclude=.git/", "dir", from, "--excl", "b"});
  // "--excl" is ambiguous.
  EXPECT_EQ(a.action, Action::kUsageError);
  // "--exclude" is itself the beginning of --exclude-from, yet it is not ambiguous: a name that
  // matches an option in full is that option. Cut to "--excl", it fits both.
  const VerifyCommand b = ParseVerifyCommandLine(
      {"--exclude=.git/", "dir", from, "--exclude", "/top/x"});
  ASSERT_EQ(b.action, Action::kVerify) << b.error;
  // The patterns keep command-line order, with the file's lines put in where --exclude-from
  // stands: ".git/", then "*.o" and "cache/" from the file, then "/top/x". Leading and trailing
  // slashes are kept as written.
  EXPECT_EQ(b.flags.exclude.patterns(),
            (std::vector<std::string>{".git/", "*.o", "cache/", "/top/x"}));
  // Shows that a pattern from the file takes effect, and that "*.o", having no slash, also matches
  // below a directory.
  EXPECT_TRUE(b.flags.exclude.Excludes("a/x.o", false));
  const VerifyCommand c =
      ParseVerifyCommandLine({"--compare", "o", "n", "--exclude=*.o"});
  ASSERT_EQ(c.action, Action::kCompare) << c.error;
  EXPECT_EQ(c.flags.exclude.patterns(), (std::vector<std::string>{"*.o"}));
  // Without an exclusion option the set is empty; no pattern is built in.
  EXPECT_TRUE(ParseVerifyCommandLine({"dir"}).flags.exclude.empty());
  ::unlink(name);

  // Command lines that must be refused, with the complete message. The row for the nonexistent
  // list includes the system's own text for a missing file.
  const struct {
    std::vector<std::string_view> args;
    const char* error;
  } refused[] = {
      {{"--exclude=[abc"},
       "exclusion pattern '[abc' cannot be parsed: '[' is not closed"},
      {{"--exclude="}, "exclusion pattern '' cannot be parsed: it is empty"},
      {{"--compare", "o", "n", "--exclude", "a//b"},
       "exclusion pattern 'a//b' cannot be parsed: it has an empty component"},
      {{"--exclude-from=/nonexistent/list"},
       "cannot read exclusion file '/nonexistent/list': No such file or "
       "directory"},
      {{"--exclude-from="}, "empty exclusion file name"},
      {{"--exclude-from=-"},
       "an exclusion file cannot come from standard input; name its file"},
      {{"--exclude"}, "option '--exclude' requires an argument"},
      {{"--hash", "--exclude=x", "f"},
       "--hash takes no --exclude or --exclude-from"},
  };
  // These rows have no label; the expected message identifies the one that failed.
  for (const auto& r : refused) {
    const VerifyCommand command = ParseVerifyCommandLine(r.args);
    EXPECT_EQ(command.action, Action::kUsageError) << r.error;
    EXPECT_EQ(command.error, r.error);
  }
}

// --record [DIR], its output in every spelling, and what it refuses.
TEST(ParseVerifyCommandLineTest, Record) {
  const VerifyCommand plain = ParseVerifyCommandLine({"--record"});
  EXPECT_EQ(plain.action, Action::kRecord) << plain.error;
  // Without an operand --record takes the current directory, the same default as a check.
  EXPECT_EQ(plain.location.dir, FsPath("."));
  // No -o leaves output unset, which stands for standard output. A "-" given explicitly is kept as
  // the path "-", as checked below, so code that uses this field has to handle both forms.
  EXPECT_FALSE(plain.output.has_value());
  // The directory comes before the abbreviated --record here, so the parser cannot settle what
  // "tree" means until it has read all the arguments.
  const VerifyCommand a =
      ParseVerifyCommandLine({"-j2", "tree", "--rec", "-o", "out.json"});
  EXPECT_EQ(a.action, Action::kRecord) << a.error;
  EXPECT_EQ(a.location.dir, FsPath("tree"));
  EXPECT_EQ(a.output, FsPath("out.json"));
  EXPECT_EQ(a.jobs, 2u);
  // The argument is attached: "-o-" is -o with the value "-".
  EXPECT_EQ(ParseVerifyCommandLine({"--record", "-o-"}).output, FsPath("-"));
  // "--out" is long enough to mean --output; "--o" also fits --old-signature and is refused in the
  // table below.
  EXPECT_EQ(
      ParseVerifyCommandLine({"--record", "--out=x", "--no-progress"}).output,
      FsPath("x"));
  // A request for help overrides --record, as it does a plain check.
  EXPECT_EQ(ParseVerifyCommandLine({"--record", "--help"}).action,
            Action::kHelp);
  // Two kinds of refusal: -o without --record, and --record with options or operands that belong
  // to other actions. An empty output name is an error too and does not fall back to standard
  // output.
  const struct {
    std::vector<std::string_view> args;
    std::string error;
  } refused[] = {
      {{"-o", "x"}, "--output needs --record"},
      {{"--hash", "-o", "x", "f"}, "--output needs --record"},
      {{"--record", "-o", ""}, "empty output file name"},
      {{"--record", "d", "p"}, "--record takes one DIR and no PATH: 'p'"},
      {{"--record", "--compare", "a", "b"}, "--record takes no --compare"},
      {{"--record", "-m", "m"}, "--record takes no --manifest"},
      {{"--record", "--old-signature=s"}, "--record takes no signature"},
      {{"--record", "--ignore-missing"}, "--record takes no --ignore-missing"},
      {{"--o=x"},
       "option '--o=x' is ambiguous; possibilities: '--old-signature' "
       "'--output'"},
  };
  for (const auto& c : refused) {
    const VerifyCommand command = ParseVerifyCommandLine(c.args);
    EXPECT_EQ(command.action, Action::kUsageError) << c.error;
    // For {"--record", "d", "p"} the message must quote "p", the first operand too many, not the
    // directory.
    EXPECT_EQ(command.error, c.error);
  }
}

// --subset=K/N: part K of N, 1 <= K <= N, in decimal; anything else is a
// usage error naming it, as is a subset where no tree is read.
TEST(ParseVerifyCommandLineTest, Subset) {
  const VerifyCommand whole = ParseVerifyCommandLine({"dir"});
  // Without --subset nothing is divided, and whole() says so.
  EXPECT_TRUE(whole.flags.subset.whole());
  const struct {
    std::vector<std::string_view> args;
    // Both numbers have 32 bits. The accepted row 4294967295/4294967295 is the upper limit, and
    // 1/4294967296 among the refused values is one beyond it.
    uint32_t part, parts;
  } accepted[] = {
      {{"--subset=1/1"}, 1, 1},
      {{"--subset", "3/7", "dir"}, 3, 7},
      {{"dir", "--subset=7/7", "p"}, 7, 7},
      {{"--sub=2/2"}, 2, 2},
      {{"--subset=4294967295/4294967295"}, 4294967295u, 4294967295u},
      {{"-k", "k.pub", "--subset=1/3", "--exclude=*.o", "dir", "p"}, 1, 3},
  };
  for (const auto& a : accepted) {
    const VerifyCommand command = ParseVerifyCommandLine(a.args);
    // An ASSERT here, because part and parts say nothing once the command has been refused.
    ASSERT_EQ(command.action, Action::kVerify) << command.error;
    // Part and parts are compared separately, so a row such as 3/7 would reveal the two being
    // swapped.
    EXPECT_EQ(command.flags.subset.part, a.part);
    EXPECT_EQ(command.flags.subset.parts, a.parts);
  }
  // Values just outside the range, such as 0/7 and 8/7 for K and 1/0 for N, and values that are
  // not exactly two decimal numbers with one slash between them. Signs, spaces, a fraction, a
  // hexadecimal prefix and a third number are all refused, not skipped or cut off.
  for (const std::string_view value :
       {"0/7", "8/7", "0/0", "1/0", "x/7", "1/x", "", "1", "1/", "/7", "+1/7",
        "-1/7", "1/+7", "1/7/2", " 1/7", "1/7 ", "1.0/7", "1/4294967296",
        "0x1/7"}) {
    // The value is attached with "=" so that the empty one reaches the parser as "--subset=", an
    // empty value rather than a missing argument.
    const std::string arg = "--subset=" + std::string(value);
    const VerifyCommand command = ParseVerifyCommandLine({arg});
    EXPECT_EQ(command.action, Action::kUsageError) << value;
    // The message repeats the value exactly as given, spaces included: " 1/7" is shown as ' 1/7'.
    EXPECT_EQ(command.error, "invalid subset: '" + std::string(value) +
                                 "' (give K/N, part K of N, 1 <= K <= N)");
  }
  // With no "=" and no further word the argument is missing, which has its own message, different
  // from that for an empty value.
  EXPECT_EQ(ParseVerifyCommandLine({"--subset"}).error,
            "option '--subset' requires an argument");
  // The manifests are given and the subset is well formed, so the combination itself is what gets
  // refused. The same holds for --hash and --record below.
  EXPECT_EQ(
      ParseVerifyCommandLine({"--compare", "o", "n", "--subset=1/2"}).error,
      "--compare takes no --subset");
  EXPECT_EQ(ParseVerifyCommandLine({"--hash", "--subset=1/2", "f"}).error,
            "--hash takes no --subset");
  EXPECT_EQ(ParseVerifyCommandLine({"--record", "--subset=1/2"}).error,
            "--record takes no --subset");
}

}  // namespace
}  // namespace payload
