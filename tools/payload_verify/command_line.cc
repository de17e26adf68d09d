/*
 * Turns the arguments of payload-verify into one VerifyCommand, or into a usage error with its
 * message. Parser::Run goes through the arguments once: LongOption and ShortOptions split names
 * from values, and Option and Apply store the result in the command or in the parser's own flags.
 * Operands are only collected on the way, since their meaning depends on the mode. Finish then
 * refuses combinations that do not fit and gives the operands their meaning. The action
 * kUsageError doubles as the stop signal: Fail sets it and Over tests it.
 */
#include "tools/payload_verify/command_line.h"

#include <charconv>

#include "base/error.h"
#include "files/exclusions.h"

namespace payload {
namespace {

// A PATH operand made canonical (CanonicalTreePath); the problem when it
// is absolute (to be given relative to root) or leaves the tree.
Result<FsPath> CanonicalSubsetPath(std::string_view text,
                                   std::string_view root) {
  // Tested before the path is made canonical, so that an absolute path gets its own advice. root
  // is only wording for that message, such as "DIR"; it is not a path that is looked up.
  if (!text.empty() && text.front() == '/') {
    std::string error = "PATH ";
    error.append(Quoted(text, '\''))
        .append(" is absolute; give it relative to ");
    return Error{error.append(root)};
  }
  std::optional<FsPath> canonical = CanonicalTreePath(text);
  if (!canonical) {
    return Error{"PATH " + Quoted(text, '\'') + " has a '..' component"};
  }
  return *std::move(canonical);
}

// Accepts a plain decimal number from 1 to kMaxJobs and leaves *jobs alone otherwise.
bool ParseJobs(std::string_view text, unsigned* jobs) {
  unsigned value = 0;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is not a digit and still reports success, so end
  // must be compared as well: "8x" yields 8 with end at the x, and is refused. Empty text, a sign
  // and a number too large for unsigned come back as errors.
  if (error != std::errc() || end != text.data() + text.size() || value == 0 ||
      value > kMaxJobs) {
    return false;
  }
  *jobs = value;
  return true;
}

// K/N, 1 <= K <= N, into subset.
bool ParseSubset(std::string_view text, Subset* subset) {
  // Splitting at the first slash is enough: in "1/2/3" the second part is "2/3", where the number
  // stops before the end of its text, so the whole is refused.
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  const auto number = [](std::string_view digits, uint32_t* value) {
    const auto [end, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), *value);
    return !digits.empty() && digits.front() != '+' && error == std::errc() &&
           end == digits.data() + digits.size();
  };
  // Parsed into a local first, so a bad value leaves *subset as it was. "3/8" gives part 3 of 8,
  // while "0/4" and "5/4" fail the range test. N = 0 needs no test of its own: a K of at least 1
  // is already greater.
  Subset parsed;
  if (!number(text.substr(0, slash), &parsed.part) ||
      !number(text.substr(slash + 1), &parsed.parts) || parsed.part == 0 ||
      parsed.part > parsed.parts) {
    return false;
  }
  *subset = parsed;
  return true;
}

// Keys of the long options that have no letter.
constexpr char kStatus = 1, kStrict = 2, kJson = 3, kHash = 4, kProgress = 5,
               kNoProgress = 6, kIgnoreMissing = 7, kCompare = 8, kExclude = 9,
               kExcludeFrom = 10, kRecord = 11, kSubset = 12;

// A long option: its name, whether it takes an argument, and its key (its
// letter where it has one).
struct LongOptionSpec {
  // Without the leading "--".
  std::string_view name;
  bool takes_argument;
  // What Option and Apply switch on. The numbered keys, 1 to 12, lie below the printable
  // characters and so cannot collide with a letter.
  char key;
};

// Every long option, in the order an ambiguous abbreviation lists them.
constexpr LongOptionSpec kLongOptions[] = {
    {"quiet", false, 'q'},
    {"verbose", false, 'v'},
    {"status", false, kStatus},
    {"strict", false, kStrict},
    {"subset", true, kSubset},
    {"ignore-missing", false, kIgnoreMissing},
    {"json", false, kJson},
    {"hash", false, kHash},
    {"compare", false, kCompare},
    {"exclude", true, kExclude},
    {"exclude-from", true, kExcludeFrom},
    {"record", false, kRecord},
    {"manifest", true, 'm'},
    {"key", true, 'k'},
    {"signature", true, 'S'},
    {"old-signature", true, 'O'},
    {"new-signature", true, 'N'},
    {"output", true, 'o'},
    {"jobs", true, 'j'},
    {"progress", false, kProgress},
    {"no-progress", false, kNoProgress},
    {"help", false, 'h'},
    {"version", false, 'V'},
    // Refused with a hint: not an option of this tool.
    {"check", false, 'c'},
};

// The long option that name names, exactly or as the only one it is the
// start of, as getopt_long matches them; typed is the option as given after
// "--". The Error (code 0) holds the usage error for none or several.
Result<const LongOptionSpec*> MatchLongOption(std::string_view name,
                                              std::string_view typed) {
  std::vector<const LongOptionSpec*> candidates;
  for (const LongOptionSpec& option : kLongOptions) {
    // An exact name wins at once, even where it also begins a longer one: "exclude" is not
    // ambiguous with "exclude-from". The pointer returned leads into the static table and stays
    // valid.
    if (option.name == name) return &option;
    // An empty name, as in "--=x", would otherwise count as the start of every option and be
    // called ambiguous instead of unrecognized.
    if (!name.empty() && option.name.substr(0, name.size()) == name) {
      candidates.push_back(&option);
    }
  }
  std::string shown("--");
  // The messages show the option as typed, with any "=value", since no single table name can stand
  // for it.
  shown += typed;
  if (candidates.size() == 1) return candidates.front();
  if (candidates.empty()) {
    return Error{"unrecognized option " + Quoted(shown, '\'')};
  }
  std::string error = "option ";
  error += Quoted(shown, '\'');
  error += " is ambiguous; possibilities:";
  // "--st", for example, lists '--status' and '--strict', in table order.
  for (const LongOptionSpec* option : candidates) {
    error += " '--";
    error += option->name;
    error += '\'';
  }
  return Error{std::move(error)};
}

// Holds the state of one parse. It is good for a single Run, which moves the command out at its
// end and does not reset the collected operands and flags.
class Parser {
 public:
  // args is kept by reference and the operands are views of its text, so both the vector and the
  // characters must outlive the parser.
  explicit Parser(const std::vector<std::string_view>& args) : args_(args) {}

  VerifyCommand Run() {
    bool options_ended = false;
    // The loop has no step of its own: next_ moves on where an argument is taken, here or in
    // TakeArgument, so an option's value is not read again as an operand. The first usage error
    // ends the loop.
    for (next_ = 0; next_ < args_.size() && !Over();) {
      const std::string_view arg = args_[next_++];
      // A lone "-" and an empty argument are operands: the first can name standard input, and the
      // second is refused in Finish with a message that fits the mode. After "--" everything is an
      // operand, even "-q".
      if (options_ended || arg.size() < 2 || arg.front() != '-') {
        operands_.push_back(arg);
      } else if (arg == "--") {
        options_ended = true;
      } else if (arg.substr(0, 2) == "--") {
        LongOption(arg.substr(2));
      } else {
        ShortOptions(arg.substr(1));
      }
    }
    // Finish also runs when help or the version was asked for, so a usage error anywhere on the
    // line takes precedence over both.
    if (!Over()) Finish();
    if (!Over() && help_or_version_) command_.action = *help_or_version_;
    return std::move(command_);
  }

 private:
  using Action = VerifyCommand::Action;

  bool Over() const { return command_.action == Action::kUsageError; }

  // Does not stop the caller, which has to return by itself; a second call would replace the first
  // message. Being void, it can be used as "return Fail(...)" in the void methods below.
  void Fail(std::string error) {
    command_.action = Action::kUsageError;
    command_.error = std::move(error);
  }

  // The first request wins: "-hV" shows the help. It is kept apart from command_.action so that
  // the rest of the line is still parsed and checked.
  void HelpOrVersion(Action action) {
    if (!help_or_version_) help_or_version_ = action;
  }

  // The argument of an option that takes one: attached, or the next one.
  bool TakeArgument(std::string_view attached, bool has_attached,
                    std::string_view shown, std::string_view* value) {
    // has_attached tells an empty attached value from none: "--manifest=" yields an empty value,
    // which Apply refuses, while "--manifest" takes the next argument.
    if (has_attached) {
      *value = attached;
      return true;
    }
    // The next argument is taken whatever it looks like, even if it starts with '-': "-m -q" names
    // a manifest "-q".
    if (next_ >= args_.size()) {
      Fail("option " + std::string(shown) + " requires an argument");
      return false;
    }
    *value = args_[next_++];
    return true;
  }

  // Stores the value of an option that takes one. The names refused as "-" here belong to files
  // that must be named; a manifest may be "-", so that case is left to Finish and FinishCompare,
  // which know about keys and signatures.
  void Apply(char option, std::string_view value) {
    switch (option) {
      case 'm':
        if (value.empty()) return Fail("empty manifest name");
        // A later --manifest replaces an earlier one, whereas keys add up below.
        command_.location.manifest = FsPath(value);
        return;
      case 'k':
        if (value.empty()) return Fail("empty key file name");
        if (value == "-") {
          return Fail("a key cannot come from standard input; name its file");
        }
        command_.location.keys.emplace_back(value);
        return;
      // These capitals are keys for the long names only: ShortOptions does not list them, so "-S"
      // is an invalid option.
      case 'S':
      case 'O':
      case 'N':
        if (value.empty()) return Fail("empty signature file name");
        if (value == "-") {
          return Fail(
              "a signature cannot come from standard input; name its file");
        }
        (option == 'S'   ? command_.location.signature
         : option == 'O' ? command_.old_manifest.signature
                         : command_.new_manifest.signature) = FsPath(value);
        return;
      case kExclude:
        // Set before the value is looked at, because Finish needs to know that the option was
        // given, not whether it brought any pattern. The pattern itself is checked later by
        // Exclusions::Parse.
        exclude_given_ = true;
        exclude_.emplace_back(value);
        return;
      case kExcludeFrom: {
        exclude_given_ = true;
        if (value.empty()) return Fail("empty exclusion file name");
        if (value == "-") {
          return Fail(
              "an exclusion file cannot come from standard input; name its "
              "file");
        }
        // The file is read during parsing, so its patterns land in exclude_ at the place the
        // option has on the command line, between those of the options around it. A file that
        // cannot be read is a usage error.
        Result<std::vector<std::string>> patterns =
            ReadExclusionFile(FsPath(value));
        if (!patterns) return Fail(patterns.error().message);
        for (std::string& pattern : *patterns) {
          exclude_.push_back(std::move(pattern));
        }
        return;
      }
      case 'o':
        if (value.empty()) return Fail("empty output file name");
        command_.output = FsPath(value);
        return;
      case kSubset:
        if (!ParseSubset(value, &command_.flags.subset)) {
          return Fail("invalid subset: " + Quoted(value, '\'') +
                      " (give K/N, part K of N, 1 <= K <= N)");
        }
        // Recorded separately, so that Finish can refuse the option in other modes without having
        // to tell a default subset from one that was given.
        subset_given_ = true;
        return;
      case 'j':
        if (!ParseJobs(value, &command_.jobs)) {
          return Fail("invalid number of jobs: " + Quoted(value, '\'') +
                      " (give 1 to " + std::to_string(kMaxJobs) + ")");
        }
        return;
      default:
        return;
    }
  }

  // Does what the option keyed key asks (an option letter, or the key
  // kLongOptions gives it); shown names it as the user gave it.
  void Option(char key, std::string_view shown, std::string_view value) {
    // Options without a value are handled here and the rest fall through to Apply. The mode
    // switches only set a flag: whether they fit together is decided in Finish, so the order of
    // options does not matter.
    switch (key) {
      case 'q':
        command_.flags.quiet = true;
        return;
      case 'v':
        command_.flags.verbose = true;
        return;
      case kStatus:
        command_.flags.status_only = true;
        return;
      case kStrict:
        command_.flags.strict = true;
        return;
      case kIgnoreMissing:
        command_.flags.ignore_missing = true;
        return;
      case kJson:
        command_.flags.json = true;
        return;
      case kHash:
        hash_ = true;
        return;
      case kCompare:
        compare_ = true;
        return;
      case kRecord:
        record_ = true;
        return;
      case kProgress:
        // --progress and --no-progress write the same field, so the last one given counts.
        command_.progress = ProgressMode::kOn;
        return;
      case kNoProgress:
        command_.progress = ProgressMode::kOff;
        return;
      case 'h':
        return HelpOrVersion(Action::kHelp);
      case 'V':
        return HelpOrVersion(Action::kVersion);
      case 'c':
        // The habit of sha256sum -c: checking is what this tool does.
        {
          std::string error("option ");
          error += shown;
          error +=
              " is not needed: 'payload-verify [DIR]' checks DIR against "
              "DIR/payload.json, 'payload-verify -m FILE [DIR]' against FILE";
          return Fail(std::move(error));
        }
      default:
        return Apply(key, value);
    }
  }

  // body is the argument without its "--"; the name ends at the first '=', so a value may contain
  // more of them.
  void LongOption(std::string_view body) {
    const size_t equals = body.find('=');
    const bool has_value = equals != std::string_view::npos;
    const std::string_view attached =
        has_value ? body.substr(equals + 1) : std::string_view();
    // With no '=', equals is npos and substr yields the whole body.
    Result<const LongOptionSpec*> matched =
        MatchLongOption(body.substr(0, equals), body);
    if (!matched) return Fail(matched.error().message);
    const LongOptionSpec* const option = *matched;
    // From here on messages use the full name from the table, so an abbreviated "--man" is
    // reported as '--manifest'.
    std::string shown("'--");
    shown += option->name;
    shown += '\'';
    // Handled before the argument rule below, so that "--check=FILE" gets the hint too and not a
    // complaint about its argument.
    if (option->key == 'c') return Option(option->key, shown, "");
    if (!option->takes_argument) {
      if (has_value) {
        return Fail("option " + shown + " doesn't allow an argument");
      }
      return Option(option->key, shown, "");
    }
    std::string_view value;
    if (TakeArgument(attached, has_value, shown, &value)) {
      Option(option->key, shown, value);
    }
  }

  // Walks a cluster such as "-qvj4": q and v are applied in turn, then j takes the remaining "4"
  // as its value. In "-qj 4" nothing follows the j, so the next argument is used.
  void ShortOptions(std::string_view letters) {
    for (size_t i = 0; i < letters.size(); ++i) {
      const char letter = letters[i];
      std::string shown("'-");
      shown += letter;
      shown += '\'';
      switch (letter) {
        case 'q':
        case 'v':
        case 'h':
        case 'V':
        case 'c':
          Option(letter, shown, "");
          // Of these letters, c ends in a usage error; going on could overwrite its message with
          // that of a later letter.
          if (Over()) return;
          break;
        case 'm':
        case 'k':
        case 'o':
        case 'j': {
          std::string_view value;
          // substr(i + 1) is valid even for the last letter, where it gives an empty view, and the
          // second argument then says that nothing was attached.
          if (TakeArgument(letters.substr(i + 1), i + 1 < letters.size(), shown,
                           &value)) {
            Apply(letter, value);
          }
          // The rest of the cluster was the value, so no letters are left: "-mq" reads the
          // manifest "q" and does not set quiet.
          return;
        }
        default:
          return Fail("invalid option -- " +
                      Quoted(std::string_view(&letters[i], 1), '\''));
      }
    }
  }

  // Runs once all options are known, and its order matters: checks shared by the modes come first,
  // then --record, then --compare, then --hash, and what remains is the plain check of a tree.
  // Each test may rely on the modes before it having returned.
  void Finish() {
    for (size_t i = 0; i < operands_.size(); ++i) {
      if (!operands_[i].empty()) continue;
      // The wording follows the role the operand would have had: a FILE with --hash, OLD or NEW in
      // the first two places with --compare, otherwise DIR and then PATHs.
      if (hash_ && !compare_) return Fail("empty file name");
      if (compare_ && i < 2) return Fail("empty manifest name");
      return Fail(i == 0 && !compare_ ? "empty directory name" : "empty PATH");
    }
    if (exclude_given_ && hash_ && !compare_) {
      return Fail("--hash takes no --exclude or --exclude-from");
    }
    // Every pattern is compiled together here, after the last option has added its own; a
    // malformed one is a usage error in any mode that gets this far.
    Result<Exclusions> exclude = Exclusions::Parse(exclude_);
    if (!exclude) return Fail(exclude.error().message);
    command_.flags.exclude = std::move(*exclude);
    if (subset_given_ && compare_) return Fail("--compare takes no --subset");
    if (subset_given_ && hash_) return Fail("--hash takes no --subset");
    if (subset_given_ && record_) return Fail("--record takes no --subset");
    // Goes before the test of --output, which is valid in this mode alone. FinishRecord itself
    // refuses --hash and --compare.
    if (record_) return FinishRecord();
    if (command_.output) return Fail("--output needs --record");
    if (compare_) return FinishCompare();
    // Comparisons have returned by now, so a signature for one side has nothing to belong to.
    if (command_.old_manifest.signature || command_.new_manifest.signature) {
      return Fail(SideSignatureOption() + " needs --compare");
    }
    if (hash_) {
      if (command_.location.manifest) return Fail("--hash takes no --manifest");
      if (command_.flags.strict) return Fail("--hash takes no --strict");
      if (command_.flags.ignore_missing) {
        return Fail("--hash takes no --ignore-missing");
      }
      if (command_.flags.json) return Fail("--hash takes no --json");
      if (!command_.location.keys.empty()) return Fail("--hash takes no --key");
      if (command_.location.signature)
        return Fail("--hash takes no --signature");
      if (operands_.empty()) return Fail("--hash needs a FILE");
      command_.action = Action::kHash;
      // Unlike PATHs, these names are kept as given: they are not tied to a tree, so absolute
      // names and ".." are allowed.
      for (const std::string_view operand : operands_) {
        command_.flags.paths.emplace_back(operand);
      }
      return;
    }
    if (command_.location.signature && command_.location.keys.empty()) {
      return Fail("--signature needs a --key to check it with");
    }
    // A manifest read from standard input has no file name to which ".sig" could be added, so the
    // place of its signature must be spelled out once a key is to be checked.
    if (!command_.location.keys.empty() && !command_.location.signature &&
        command_.location.manifest &&
        *command_.location.manifest == FsPath("-")) {
      return Fail(
          "a manifest from standard input needs --signature with --key");
    }
    // Without operands the directory and the action keep the values VerifyCommand starts with.
    if (operands_.empty()) return;
    command_.location.dir = FsPath(operands_.front());
    TakePaths(1, "DIR");
  }

  // --compare OLD NEW [PATH]...: two manifests and no tree.
  void FinishCompare() {
    // Finish sends a line with both modes here, so this is where the conflict is reported.
    if (hash_) return Fail("--compare takes no --hash");
    if (command_.location.manifest) {
      return Fail("--compare takes no --manifest; give OLD and NEW");
    }
    if (command_.location.signature) {
      return Fail(
          "--compare takes no --signature; name them with --old-signature "
          "and --new-signature");
    }
    if (operands_.size() < 2) return Fail("--compare needs OLD and NEW");
    const FsPath stdin_name("-");
    command_.old_manifest.manifest = FsPath(operands_[0]);
    command_.new_manifest.manifest = FsPath(operands_[1]);
    // The keys are not divided between the sides: any key given may match either manifest.
    command_.old_manifest.keys = command_.location.keys;
    command_.new_manifest.keys = command_.location.keys;
    // Standard input can be read through only once, so it can supply one side at most.
    if (command_.old_manifest.manifest == stdin_name &&
        command_.new_manifest.manifest == stdin_name) {
      return Fail("--compare reads at most one manifest from standard input");
    }
    if (command_.location.keys.empty() &&
        (command_.old_manifest.signature || command_.new_manifest.signature)) {
      return Fail(SideSignatureOption() + " needs a --key to check it with");
    }
    // The same rule as for a single manifest, applied to each side so that the message names the
    // option that is lacking.
    if (!command_.location.keys.empty()) {
      if (command_.old_manifest.manifest == stdin_name &&
          !command_.old_manifest.signature) {
        return Fail(
            "a manifest from standard input needs --old-signature with --key");
      }
      if (command_.new_manifest.manifest == stdin_name &&
          !command_.new_manifest.signature) {
        return Fail(
            "a manifest from standard input needs --new-signature with --key");
      }
    }
    // Must be set before TakePaths, which may fail: set afterwards, it would overwrite kUsageError
    // and the bad PATH would pass.
    command_.action = Action::kCompare;
    TakePaths(2, "the manifests' root");
  }

  // --record [DIR]: a manifest made, no check.
  void FinishRecord() {
    // Options that steer a check or its report are refused here instead of being ignored, so that
    // nobody believes a check took place. --jobs, --exclude and the progress options are let
    // through.
    if (hash_) return Fail("--record takes no --hash");
    if (compare_) return Fail("--record takes no --compare");
    if (command_.location.manifest) return Fail("--record takes no --manifest");
    if (!command_.location.keys.empty()) return Fail("--record takes no --key");
    if (command_.location.signature || command_.old_manifest.signature ||
        command_.new_manifest.signature) {
      return Fail("--record takes no signature");
    }
    if (command_.flags.quiet) return Fail("--record takes no --quiet");
    if (command_.flags.status_only) return Fail("--record takes no --status");
    if (command_.flags.strict) return Fail("--record takes no --strict");
    if (command_.flags.ignore_missing) {
      return Fail("--record takes no --ignore-missing");
    }
    if (command_.flags.json) return Fail("--record takes no --json");
    // The message quotes the first operand that is too many.
    if (operands_.size() > 1) {
      return Fail("--record takes one DIR and no PATH: " +
                  Quoted(operands_[1], '\''));
    }
    command_.action = Action::kRecord;
    if (!operands_.empty()) command_.location.dir = FsPath(operands_.front());
  }

  // The name of the first of --old-signature and --new-signature given.
  std::string SideSignatureOption() const {
    // Meant for callers that know at least one of the two was given; with neither it would name
    // --new-signature.
    return command_.old_manifest.signature ? "--old-signature"
                                           : "--new-signature";
  }

  // The PATH operands from first on, made canonical; relative to root.
  void TakePaths(size_t first, std::string_view root) {
    // The loop runs to the end even after "." was seen, so a later absolute PATH is still reported
    // as an error.
    for (size_t i = first; i < operands_.size(); ++i) {
      Result<FsPath> canonical = CanonicalSubsetPath(operands_[i], root);
      if (!canonical.ok()) return Fail(canonical.error().message);
      FsPath path = std::move(*canonical);
      // An empty list of paths stands for the whole tree. For "a . b", a is dropped again by the
      // clear, and whole_tree_ keeps b from being added, which would narrow the check to b.
      if (path == FsPath(".")) {
        // The whole tree: no subset at all.
        command_.flags.paths.clear();
        whole_tree_ = true;
      } else if (!whole_tree_) {
        command_.flags.paths.push_back(std::move(path));
      }
    }
  }

  const std::vector<std::string_view>& args_;
  // Index of the first argument not yet taken.
  size_t next_ = 0;
  std::vector<std::string_view> operands_;
  std::optional<Action> help_or_version_;
  bool hash_ = false;
  bool compare_ = false;
  bool record_ = false;
  bool whole_tree_ = false;
  // Every --exclude and the lines of every --exclude-from, in turn.
  std::vector<std::string> exclude_;
  // Not the same as exclude_ being non-empty: an exclusion file may hold no pattern at all, and
  // --hash must refuse the option even then.
  bool exclude_given_ = false;
  bool subset_given_ = false;
  VerifyCommand command_;
};

}  // namespace

// args starts after the program's name, as parsing begins at index 0. On a usage error the action
// is kUsageError and error holds the message; other fields may already be partly filled in.
VerifyCommand ParseVerifyCommandLine(
    const std::vector<std::string_view>& args) {
  return Parser(args).Run();
}

// Adjacent literals are joined into one string, so a line of output ends only where a "\n" is
// written: a literal without one, like the one before "matches", continues in the next. Options
// described here are parsed from kLongOptions and ShortOptions, which have to be kept in step by
// hand.
std::string VerifyUsageText() {
  return "Usage: payload-verify [OPTION]... [DIR [PATH]...]\n"
         "  or:  payload-verify --hash FILE...\n"
         "  or:  payload-verify --compare OLD NEW [PATH]...\n"
         "  or:  payload-verify --record [-o FILE] [DIR]\n"
         "Check the files below DIR (default: the current directory) against\n"
         "the manifest that payload wrote there, DIR/payload.json; with PATHs\n"
         "(relative to DIR), check only those files and directories. The\n"
         "manifest and its signature (its name with .sig added) are never\n"
         "UNLISTED, and an entry for the signature passes: it is made after\n"
         "the manifest. With --compare, read no tree: check manifest NEW\n"
         "against manifest OLD as if NEW's files were the tree. With\n"
         "--record, check nothing: write the manifest of DIR, the bytes\n"
         "payload would write in DIR, to standard output (or FILE), for a\n"
         "tree you cannot write into; check it later with -m.\n"
         "A FAILED line says whether the file was written since the\n"
         "manifest file's time: if not, its bytes changed below the file\n"
         "system (damage, a bad copy) and it needs a restore.\n"
         "\n"
         "  -m, --manifest=FILE  read the manifest from FILE (- for standard\n"
         "                         input) instead of DIR/payload.json\n"
         "  -k, --key=FILE       check first that the manifest is signed with\n"
         "                         the Ed25519 public key in FILE (PEM); may\n"
         "                         be given again, any one key may match\n"
         "      --signature=FILE\n"
         "                       the manifest's Ed25519 signature, 64 bytes\n"
         "                         (default: the manifest's name with .sig\n"
         "                         added)\n"
         "  -q, --quiet          print only the lines that count against the\n"
         "                         status (UNLISTED and SKIPPED only with\n"
         "                         --strict) and no summary (with --json,\n"
         "                         still the summary object)\n"
         "  -v, --verbose        also print OK PATH for each listed file\n"
         "                         checked that matches, in the manifest's\n"
         "                         order among the others\n"
         "      --status         print nothing; the exit status says it all\n"
         "      --strict         unlisted and skipped files make the status 1\n"
         "      --ignore-missing neither report nor count listed files that\n"
         "                         are gone; one renamed since is then\n"
         "                         UNLISTED, not MOVED (a problem only with\n"
         "                         --strict)\n"
         "      --json           write JSON Lines: one object per line found\n"
         "                         and a summary object\n"
         "      --progress       show progress on standard error (default\n"
         "                         when it is a terminal)\n"
         "      --no-progress    show no progress\n"
         "  -j, --jobs=N         use N workers (default: every processor)\n"
         "      --subset=K/N     read and check only the listed files of part\n"
         "                         K of N, chosen by a hash of each path that\n"
         "                         keeps its part as files come and go; files\n"
         "                         gone, moved and unlisted are reported over\n"
         "                         the whole tree. Parts 1 to N check every\n"
         "                         listed file once\n"
         "      --exclude=PATTERN\n"
         "                       leave out the files and directories PATTERN\n"
         "                         matches: neither read, checked nor\n"
         "                         reported, counted in the summary; an\n"
         "                         excluded directory is not entered. May be\n"
         "                         given again. Without a '/', PATTERN "
         "matches\n"
         "                         a name at any depth; with one, the path\n"
         "                         from DIR (a leading '/' anchors a name at\n"
         "                         DIR); a trailing '/' matches directories\n"
         "                         only. '*', '?' and [...] match within a\n"
         "                         name, '**' across '/' too\n"
         "      --exclude-from=FILE\n"
         "                       the patterns in FILE, one a line; lines\n"
         "                         that start with '#' and blank lines are\n"
         "                         left out\n"
         "      --hash           print the root hash and name of each FILE\n"
         "                         as sha256sum lays them out; no manifest\n"
         "      --compare        compare manifest OLD with manifest NEW (one\n"
         "                         of them may be - for standard input): the\n"
         "                         same lines, summary and status as checking\n"
         "                         a tree of NEW's files against OLD\n"
         "      --old-signature=FILE, --new-signature=FILE\n"
         "                       with --compare and --key, the signatures of\n"
         "                         OLD and NEW (default: OLD.sig, NEW.sig);\n"
         "                         the summary names the key that matched,\n"
         "                         once, or OLD's key and then NEW's when\n"
         "                         they differ\n"
         "      --record         write the manifest of DIR to standard "
         "output;\n"
         "                         DIR's own payload.json is a file like any\n"
         "                         other here\n"
         "  -o, --output=FILE    with --record, write FILE instead (- for\n"
         "                         standard output), replaced as payload\n"
         "                         replaces its manifest: all of it or, on\n"
         "                         failure, the old FILE as it was; FILE and\n"
         "                         its staging files are left out of the\n"
         "                         record, and one inside DIR must be new or\n"
         "                         DIR/payload.json\n"
         "  -h, --help           display this help and exit\n"
         "  -V, --version        output version information and exit\n"
         "\n"
         "Lines, in the manifest's order as soon as each is known:\n"
         "  FAILED PATH          its contents differ from the manifest\n"
         "  MISSING PATH         it is gone or cannot be read\n"
         "  MOVED PATH<TAB>NEW   it is gone, and its contents are in NEW,\n"
         "                         a file the manifest does not list\n"
         "then, in byte order:\n"
         "  UNLISTED PATH        a file the manifest does not list\n"
         "  SKIPPED PATH         something payload would not record: not a\n"
         "                         regular file, unreadable, a directory\n"
         "                         that cannot be listed, a name that is not\n"
         "                         UTF-8\n"
         "and a summary. Paths show control characters, backslashes, format\n"
         "characters that reorder or hide text and bytes that are not UTF-8\n"
         "as escapes (\\x0a, \\\\, \\u202e, \\xff).\n"
         "\n"
         "Exit status: 0 when every listed file matches, 1 when one failed,\n"
         "is missing or moved (with --strict also when a file is unlisted or\n"
         "skipped) or when PATHs, exclusions or --ignore-missing leave no\n"
         "listed file to check, 2 when the manifest cannot be used, the\n"
         "command line is wrong, the output cannot be written or, with --key,\n"
         "the signature is missing or does not match. With --record: 0 when\n"
         "the manifest was written and holds every file, 1 when it was "
         "written\n"
         "without some files (each named on standard error with its reason),\n"
         "2 when nothing was written.\n";
}

// The leading std::string makes each + a string operation; two bare literals could not be added.
std::string VerifyVersionText() {
  return std::string("payload-verify ") + PAYLOAD_VERSION + "\n";
}

}  // namespace payload
