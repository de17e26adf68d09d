#!/usr/bin/env python3
"""End-to-end tests of payload-verify against manifests that payload and the
Python reference wrote.

Usage: verify_test.py --payload PATH --verify PATH [--shim LIBRARY]
                      [--emulator PREFIX] [unittest arguments]

PREFIX runs cross-built binaries, e.g. "qemu-arm" (blank-separated words or a
CMake list separated by ";"). LIBRARY is the rewrite shim (LD_PRELOAD);
without it, or with an emulator, the case that needs it is skipped.
"""

import argparse
import base64
import collections
import contextlib
import errno
import fcntl
import hashlib
import json
import os
import pty
import pwd
import re
import resource
import select
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(REPO, "testing"))
import e2e_fixtures as fixtures  # noqa: E402
import reference_exclusions  # noqa: E402
import reference_manifest as ref  # noqa: E402
from e2e_fixtures import (FIFO, SOCKET, STAGING_LOOK_ALIKES,  # noqa: E402
                          Link, make_tree, pseudo_random)

PAYLOAD = None
VERIFY = None
SHIM = None
EMULATOR = []
RUN_TIMEOUT = 300
GIB = 1 << 30
TIME_BINARY = "/usr/bin/time"
SYSTEM_PREFIXES = (b"/sys/", b"/proc/", b"/etc/", b"/usr/lib/ssl/")
# What the dynamic loader opens before the program runs.
LOADER = (b"/lib/", b"/lib64/", b"/usr/lib/")
# The reason a link to nothing gives.
DANGLING = b"cannot be read: No such file or directory"
TRY_HELP = b"Try 'payload-verify --help' for more information.\n"


def project_version():
    with open(os.path.join(REPO, "CMakeLists.txt")) as f:
        return re.search(r"project\(payload VERSION (\S+)", f.read()).group(1)


def summary(checked, failed=0, missing=0, unlisted=0, moved=0, skipped=0,
            not_written=0):
    """The summary line; with failed files, not_written of them not
    written since the manifest, told unless None (no time to tell by)."""
    apart = (b"%d of them not written since the manifest, " % not_written
             if failed and not_written is not None else b"")
    return (b"%d %s checked: %d failed, %s%d missing, %d moved, %d unlisted, "
            b"%d skipped\n" % (checked, b"file" if checked == 1 else b"files",
                               failed, apart, missing, moved, unlisted,
                               skipped))


# The note on a FAILED line of a file edited since the manifest.
WRITTEN = b"\twritten since the manifest"


def without_written_notes(output):
    """A tree check's output with what it tells of written files taken out,
    as a comparison, which has no times, gives it."""
    output = re.sub(rb"\t(not )?written since the manifest\n", b"\n", output)
    output = re.sub(rb"\d+ of them not written since the manifest, ", b"",
                    output)
    output = re.sub(rb',"written_since_manifest":(true|false)', b"", output)
    return re.sub(rb',"not_written_since_manifest":\d+', b"", output)


def reference_walk(directory):
    """The reference walk below directory: relative paths of every
    non-directory (the manifest excepted) and of the directories that could
    not be listed, each in byte order."""
    found, unlisted = [], []

    def on_file(dir_fd, name, path):
        if path != ref.OUTPUT_NAME:
            found.append(path)

    saved = os.getcwd()
    os.chdir(directory)
    try:
        ref.walk(b".", on_file, unlisted.append)
    finally:
        os.chdir(saved)
    return sorted(found), sorted(unlisted)


def read_terminal(controller, until=None, timeout=None):
    """What reaches the pseudo-terminal's controller: all of it until the
    other end is closed, or only until the text holds until; no more once
    nothing came for timeout seconds, if given."""
    screen = b""
    while until is None or until not in screen:
        ready, _, _ = select.select([controller], [], [], timeout)
        if not ready:
            break
        try:
            chunk = os.read(controller, 65536)
        except OSError:  # EIO: the process closed its end
            break
        if not chunk:
            break
        screen += chunk
    return screen


@contextlib.contextmanager
def feeding(path, data):
    """Within the block, a thread writes data (less than a pipe holds) into
    the FIFO at path for the first reader that opens it."""
    def feed():
        try:
            with open(path, "wb") as f:
                f.write(data)
        except BrokenPipeError:  # the reader stopped early
            pass

    writer = threading.Thread(target=feed)
    writer.start()
    try:
        yield
    finally:
        # A reader of our own lets the writer finish if no other came.
        reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        writer.join()
        os.close(reader)


def sparse_file(path, head, size):
    """A file of size bytes: head, then zero bytes that take no space."""
    with open(path, "wb") as f:
        f.write(head)
        f.truncate(size)


def lines_of(kind, paths, reason=None):
    """One line of kind for each path, with reason(path) after a tab."""
    return b"".join(kind + b" " + ref.shown(p) +
                    (b"\t" + reason(p) if reason else b"") + b"\n"
                    for p in paths)


def unread_reason(directory, path, unlisted_directories=()):
    """Why the file at path below directory cannot be recorded, as the
    check says it, found by Python's own calls."""
    try:
        path.decode("utf-8")
    except UnicodeDecodeError:
        return b"name is not UTF-8"
    if path in unlisted_directories:
        return b"directory cannot be listed"
    # Refused by name, as the reference refuses it.
    if ref.contains_parent_step(path):
        return b"cannot be read: " + os.strerror(errno.EPERM).encode()
    full = os.path.join(os.fsencode(directory), path)
    try:
        if not stat.S_ISREG(os.stat(full).st_mode):
            return b"not a regular file"
        os.close(os.open(full, os.O_RDONLY))
    except OSError as error:
        return b"cannot be read: " + os.strerror(error.errno).encode()
    return b"cannot be read"


class VerifyTestCase(unittest.TestCase):
    maxDiff = 20000

    def setUp(self):
        if PAYLOAD is None or VERIFY is None:
            self.skipTest("no --payload and --verify binaries given")

    def make_dir(self):
        path = os.path.realpath(tempfile.mkdtemp(prefix="payload-verify-"))
        self.addCleanup(fixtures.remove_tree, path)
        return path

    def run_binary(self, argv, cwd, timeout=RUN_TIMEOUT, stdin=None,
                   **kwargs):
        if stdin is None:
            run = fixtures.run_process(argv, cwd, timeout, **kwargs)
        else:
            process = subprocess.run(argv, cwd=cwd, input=stdin,
                                     capture_output=True, timeout=timeout,
                                     **kwargs)
            run = fixtures.Run(process.returncode, process.stdout,
                               process.stderr)
        if run is None:
            self.fail("%s did not finish within %d s" % (argv, timeout))
        if run.status < 0:
            self.fail("%s was killed by signal %d; stderr:\n%s" %
                      (argv, -run.status,
                       run.stderr.decode("utf-8", "replace")))
        return run

    def run_payload(self, directory, **kwargs):
        run = self.run_binary(EMULATOR + [PAYLOAD], directory, **kwargs)
        self.assertEqual(run.status, 1, run.stderr)
        return run

    def verify_argv(self, args, wrapper=()):
        return (list(wrapper) + EMULATOR + [VERIFY] +
                [os.fsencode(a) for a in args])

    def run_verify(self, args=(), cwd=None, wrapper=(), **kwargs):
        return self.run_binary(self.verify_argv(args, wrapper),
                               cwd or self.make_dir(), **kwargs)

    def assert_verify(self, run, stdout, status):
        self.assertEqual(run.stderr, b"")
        self.assertEqual(run.stdout.decode("utf-8", "backslashreplace"),
                         stdout.decode("utf-8", "backslashreplace"))
        self.assertEqual(run.status, status)

    def assert_refused(self, run, message, hint=b""):
        """Exit status 2 and one line on stderr (and a hint), nothing on
        stdout."""
        self.assertEqual(run.stdout, b"")
        self.assertEqual(run.stderr.decode("utf-8", "backslashreplace"),
                         ("payload-verify: %s\n" % message) + hint.decode())
        self.assertEqual(run.status, 2)

    def traced(self, log):
        """The path arguments of the file calls in an strace log; a name
        relative to a directory descriptor is joined to that directory's
        path."""
        with open(log, "rb") as f:
            text = f.read()
        paths = []
        for m in re.finditer(
                rb'^\d+ +\w+\((?:AT_FDCWD|\d+(?:<([^>]*)>)?)?,? ?"([^"]*)"',
                text, re.M):
            directory, path = m.group(1), m.group(2)
            if directory and path and not path.startswith(b"/"):
                path = directory + b"/" + path
            paths.append(path)
        return paths

    def need_strace(self):
        if EMULATOR:
            self.skipTest("strace does not see through the emulator")
        if shutil.which("strace") is None:
            self.skipTest("strace is missing")

    def strace_wrapper(self, log, calls="%file"):
        self.need_strace()
        # A sanitizer build's leak checker cannot work under ptrace.
        return ["strace", "-f", "-qq", "-y", "-s", "4096", "-o", log,
                "-E", "ASAN_OPTIONS=detect_leaks=0", "-e", "trace=" + calls]

    def need_drop_dac(self):
        if os.geteuid() != 0:
            return []
        if shutil.which("capsh") is None:
            self.skipTest("running as root and capsh is missing")
        return fixtures.DROP_DAC

    def completions(self, top, commands):
        """What the bash completion offers in top for each complete_words
        line of commands (shell text), one string a line and a last empty
        one; skips where bash-completion is missing."""
        library = "/usr/share/bash-completion/bash_completion"
        if not os.path.exists(library):
            self.skipTest("bash-completion is missing")
        script = """
source %s
source %s
complete_words() {
  COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE="${COMP_WORDS[*]}"; COMP_POINT=${#COMP_LINE}; COMPREPLY=()
  _payload_verify 2>/dev/null
  printf '%%s ' $(printf '%%s\\n' "${COMPREPLY[@]}" | sort); echo
}
""" % (library, os.path.join(HERE, "..", "payload-verify.bash-completion"))
        process = subprocess.run(["bash", "-c", script + commands], cwd=top,
                                 capture_output=True, timeout=RUN_TIMEOUT)
        self.assertEqual(process.stderr, b"")
        return process.stdout.decode().split("\n")

    def unprivileged_verify(self):
        """(wrapper, program): payload-verify run as a user whom
        permissions stop; as root, a copy that nobody can reach, run as
        nobody."""
        if os.geteuid() != 0:
            return [], VERIFY
        if shutil.which("setpriv") is None:
            self.skipTest("running as root and setpriv is missing")
        nobody = pwd.getpwnam("nobody")
        return (["setpriv", "--reuid=%d" % nobody.pw_uid,
                 "--regid=%d" % nobody.pw_gid, "--clear-groups"],
                fixtures.reachable_copy(VERIFY, self.make_dir()))

    def manifest_of(self, directory):
        with open(os.path.join(directory, "payload.json"), "rb") as f:
            return f.read()

    def expected_clean(self, directory, manifest_text=None):
        """Output for a tree that matches its manifest: a SKIPPED line for
        each thing payload could not record, as the reference walk finds
        them."""
        if manifest_text is None:
            manifest_text = self.manifest_of(directory)
        files = json.loads(manifest_text)["files"]
        listed = {os.fsencode(f["path"]) for f in files}
        found, unlisted_directories = reference_walk(directory)
        skipped = sorted([p for p in found if p not in listed] +
                         unlisted_directories)
        return (lines_of(b"SKIPPED", skipped,
                         lambda p: unread_reason(directory, p,
                                                 unlisted_directories)) +
                summary(len(files), skipped=len(skipped)))


class CommandLineTest(VerifyTestCase):
    def test_help_and_version(self):
        run = self.run_verify(["--help"])
        self.assertEqual((run.status, run.stderr), (0, b""))
        self.assertTrue(run.stdout.startswith(
            b"Usage: payload-verify [OPTION]... [DIR [PATH]...]\n"),
            run.stdout)
        self.assertEqual(self.run_verify(["-h"]).stdout, run.stdout)
        version = b"payload-verify %s\n" % project_version().encode()
        for option in ("--version", "-V"):
            run = self.run_verify([option])
            self.assertEqual((run.status, run.stderr, run.stdout),
                             (0, b"", version))

        rows = [("unknown option", ["--bogus"],
                 b"unrecognized option '--bogus'"),
                ("unknown short option", ["-r", "."],
                 b"invalid option -- 'r'"),
                ("ambiguous abbreviation", ["--s"],
                 b"option '--s' is ambiguous; possibilities: '--status' "
                 b"'--strict' '--subset' '--signature'"),
                ("sha256sum's -c", ["-c", "payload.json"],
                 b"option '-c' is not needed: 'payload-verify [DIR]' checks "
                 b"DIR against DIR/payload.json, 'payload-verify -m FILE "
                 b"[DIR]' against FILE"),
                ("--check", ["--check"],
                 b"option '--check' is not needed: 'payload-verify [DIR]' "
                 b"checks DIR against DIR/payload.json, 'payload-verify -m "
                 b"FILE [DIR]' against FILE"),
                ("manifest without a name", ["-m"],
                 b"option '-m' requires an argument"),
                ("no jobs", ["--jobs=0"],
                 b"invalid number of jobs: '0' (give 1 to 1024)"),
                ("jobs not a number", ["-j", "x"],
                 b"invalid number of jobs: 'x' (give 1 to 1024)"),
                ("subset part 0", ["--subset=0/7"],
                 b"invalid subset: '0/7' (give K/N, part K of N, 1 <= K <= "
                 b"N)"),
                ("subset part past the parts", ["--subset", "8/7"],
                 b"invalid subset: '8/7' (give K/N, part K of N, 1 <= K <= "
                 b"N)"),
                ("subset of no parts", ["--subset=0/0"],
                 b"invalid subset: '0/0' (give K/N, part K of N, 1 <= K <= "
                 b"N)"),
                ("subset not numbers", ["--subset=one/7"],
                 b"invalid subset: 'one/7' (give K/N, part K of N, 1 <= K "
                 b"<= N)"),
                ("subset of a comparison", ["--subset=1/2", "--compare",
                                            "o", "n"],
                 b"--compare takes no --subset"),
                ("flag with a value", ["--quiet=yes"],
                 b"option '--quiet' doesn't allow an argument"),
                ("absolute PATH", [".", "/etc"],
                 b"PATH '/etc' is absolute; give it relative to DIR"),
                ("PATH leaving the tree", [".", "a/../../b"],
                 b"PATH 'a/../../b' has a '..' component"),
                ("empty directory", [""], b"empty directory name"),
                ("hash without files", ["--hash"], b"--hash needs a FILE"),
                ("hash with a manifest", ["--hash", "-m", "m", "f"],
                 b"--hash takes no --manifest"),
                ("hash ignoring missing files",
                 ["--hash", "--ignore-missing", "f"],
                 b"--hash takes no --ignore-missing")]
        for label, args, message in rows:
            with self.subTest(label):
                run = self.run_verify(args)
                self.assertEqual(run.stdout, b"")
                self.assertEqual(run.stderr,
                                 b"payload-verify: " + message + b"\n" +
                                 TRY_HELP)
                self.assertEqual(run.status, 2)

    def test_unusable_directory_or_manifest(self):
        top = self.make_dir()
        make_tree(top, {"file": b"x", "empty/.keep": b"",
                        "dir_manifest/payload.json/x": b"",
                        "fifo_manifest/payload.json": FIFO,
                        "locked/payload.json": fixtures.EMPTY_MANIFEST,
                        "t/payload.json": fixtures.EMPTY_MANIFEST,
                        "t/\n.json": fixtures.EMPTY_MANIFEST},
                  modes={"locked/payload.json": 0o000})
        hint = (b"To make a manifest, run 'payload' in that directory; or "
                b"name one with --manifest.\n")
        rows = [("no such directory", ["gone"],
                 "gone: cannot enter directory: No such file or directory",
                 b""),
                ("a file", ["file"],
                 "file: cannot enter directory: Not a directory",
                 b"To check a tree against the manifest file, run "
                 b"'payload-verify -m file [DIR]'.\n"),
                # The habit of sha256sum -c FILE, without the -c.
                ("the manifest as DIR", ["t/payload.json"],
                 "t/payload.json: cannot enter directory: Not a directory",
                 b"To check a tree against the manifest t/payload.json, run "
                 b"'payload-verify -m t/payload.json [DIR]'.\n"),
                ("a manifest with an odd name as DIR", ["t/\n.json"],
                 "t/\\x0a.json: cannot enter directory: Not a directory",
                 b"To check a tree against the manifest t/\\x0a.json, run "
                 b"'payload-verify -m t/\\x0a.json [DIR]'.\n"),
                ("a file below a file", ["file/x"],
                 "file/x: cannot enter directory: Not a directory", b""),
                ("a file with a manifest named", ["-m", "t/payload.json",
                                                  "file"],
                 "file: cannot enter directory: Not a directory", b""),
                ("a directory named as the manifest",
                 ["-m", "dir_manifest/payload.json", "empty"],
                 "dir_manifest/payload.json: cannot open: not a regular file",
                 b""),
                ("no manifest", ["empty"],
                 "empty/payload.json: cannot open: No such file or directory",
                 hint),
                ("no such manifest named", ["-m", "none.json", "empty"],
                 "none.json: cannot open: No such file or directory", b""),
                ("manifest is a directory", ["dir_manifest"],
                 "dir_manifest/payload.json: cannot open: not a regular file",
                 b""),
                ("manifest is a FIFO", ["fifo_manifest"],
                 "fifo_manifest/payload.json: cannot open: not a regular "
                 "file", b"")]
        for label, args, message, extra in rows:
            with self.subTest(label):
                self.assert_refused(self.run_verify(args, top), message,
                                    extra)
        with self.subTest("unreadable manifest"):
            self.assert_refused(
                self.run_verify(["locked"], top, self.need_drop_dac()),
                "locked/payload.json: cannot open: Permission denied")

    def test_files_where_dir_belongs(self):
        """FILEs given as sha256sum takes them, where DIR belongs: when the
        current directory's manifest lists them, the hint is the check of
        those files against it; otherwise the hint of -m stays."""
        top = self.make_dir()
        make_tree(top, {"bash/README.gz": b"r", "bash/NEWS.gz": b"n",
                        "doc/a": b"a", "odd\n": b"o"})
        self.run_payload(top)
        make_tree(top, {"bash/late.gz": b"late"})

        def files_hint(files):
            return (b"To check %s against the manifest payload.json, run "
                    b"'payload-verify . %s'.\n" %
                    (b"this file" if len(files) == 1 else b"these files",
                     b" ".join(files)))

        def manifest_hint(name):
            return (b"To check a tree against the manifest %s, run "
                    b"'payload-verify -m %s [DIR]'.\n" % (name, name))
        rows = [("two listed files", ["bash/README.gz", "bash/NEWS.gz"],
                 "bash/README.gz", files_hint([b"bash/README.gz",
                                               b"bash/NEWS.gz"])),
                ("one listed file", ["bash/NEWS.gz"], "bash/NEWS.gz",
                 files_hint([b"bash/NEWS.gz"])),
                ("a listed file and a directory", ["./bash//NEWS.gz", "doc"],
                 "./bash//NEWS.gz", files_hint([b"bash/NEWS.gz", b"doc"])),
                ("an odd name", ["odd\n"], "odd\\x0a",
                 files_hint([b"odd\\x0a"])),
                ("a file not listed", ["bash/late.gz"], "bash/late.gz",
                 manifest_hint(b"bash/late.gz")),
                ("one of the files not listed",
                 ["bash/README.gz", "bash/late.gz"], "bash/README.gz",
                 manifest_hint(b"bash/README.gz")),
                ("the manifest itself", ["payload.json"], "payload.json",
                 manifest_hint(b"payload.json"))]
        for label, args, shown, hint in rows:
            with self.subTest(label):
                self.assert_refused(
                    self.run_verify(args, top),
                    "%s: cannot enter directory: Not a directory" % shown,
                    hint)
        with self.subTest("no manifest in the current directory"):
            self.assert_refused(
                self.run_verify(["README.gz"], os.path.join(top, "bash")),
                "README.gz: cannot enter directory: Not a directory",
                manifest_hint(b"README.gz"))

    def test_manifest_above(self):
        """Run in a directory of a tree whose manifest lies above it: the
        hint names the check of that directory against that manifest, the
        manifest's directory as the user would name it."""
        top = self.make_dir()
        make_tree(top, {"t/payload.json": fixtures.EMPTY_MANIFEST,
                        "t/a/b/c/x": b"", "t/a/b/payload.json/x": b"",
                        "t/a/\n/x": b"", "other/.keep": b""})
        os.symlink("t/a/b", os.path.join(top, "link"))
        os.symlink("../t/a", os.path.join(top, "other", "a"))

        def hint(manifest, command):
            return (b"To check this directory against the manifest %s above "
                    b"it, run 'payload-verify %s'.\n" % (manifest, command))
        rows = [("in the directory", [], "t/a", "payload.json",
                 hint(b"../payload.json", b".. a")),
                ("two levels down", ["b/c"], "t/a", "b/c/payload.json",
                 hint(b"../payload.json", b".. a/b/c")),
                ("from above the tree", ["t/a/b/c"], "", "t/a/b/c/payload.json",
                 hint(b"t/payload.json", b"t a/b/c")),
                ("absolute", [os.path.join(top, "t/a")], "/",
                 os.path.join(top, "t/a/payload.json"),
                 hint(os.fsencode(os.path.join(top, "t/payload.json")),
                      os.fsencode(os.path.join(top, "t")) + b" a")),
                ("with PATHs", [".", "x", "y/z"], "t/a/b/c",
                 "payload.json",
                 hint(b"../../../payload.json",
                      b"../../.. a/b/c/x a/b/c/y/z")),
                # Through a link the names above it are not the tree's.
                ("through a link", ["link/c"], "", "link/c/payload.json",
                 hint(b"link/c/../../../payload.json",
                      b"link/c/../../.. a/b/c")),
                ("a link's parent", ["a"], "other", "a/payload.json",
                 hint(b"a/../payload.json", b"a/.. a")),
                ("an odd name on the way", ["\n"], "t/a",
                 "\\x0a/payload.json", hint(b"../payload.json",
                                             b".. a/\\x0a")),
                # What the walk would not take for a manifest is none.
                ("a directory named like a manifest in between", ["c"],
                 "t/a/b", "c/payload.json",
                 hint(b"../../payload.json", b"../.. a/b/c")),
                ("none above", [], "other", "payload.json",
                 b"To make a manifest, run 'payload' in that directory; or "
                 b"name one with --manifest.\n")]
        for label, args, cwd, shown, expected_hint in rows:
            with self.subTest(label):
                self.assert_refused(
                    self.run_verify(args, os.path.join(top, cwd)),
                    shown + ": cannot open: No such file or directory",
                    expected_hint)

    def test_directory_argument_forms(self):
        top = self.make_dir()
        tree = os.path.join(top, "-tree")
        make_tree(tree, {"a": b"1", "sub/b": b"2"})
        self.run_payload(tree)
        expected = summary(2)
        rows = [("default", [], tree), ("dot", ["."], tree),
                ("relative", ["--", "-tree"], top),
                ("trailing slash", ["--", "-tree/"], top),
                ("absolute", [tree], "/"),
                ("through a parent step", ["sub/../."], tree),
                ("options after the directory", [".", "-j", "2"], tree),
                ("bundled options", ["-qj2", "--no-progress", "."], tree)]
        for label, args, cwd in rows:
            with self.subTest(label):
                self.assert_verify(self.run_verify(args, cwd),
                                   b"" if "-qj2" in args else expected, 0)

    def test_output_write_error(self):
        tree = self.make_dir()
        make_tree(tree, {"a": b"1"})
        self.run_payload(tree)
        with open("/dev/full", "wb") as full:
            process = subprocess.run(EMULATOR + [VERIFY], cwd=tree,
                                     stdout=full, stderr=subprocess.PIPE,
                                     timeout=RUN_TIMEOUT)
        self.assertEqual(process.stderr,
                         b"payload-verify: write error: No space left on "
                         b"device\n")
        self.assertEqual(process.returncode, 2)

    def test_bash_completion(self):
        """Options, manifests, DIR and PATHs below DIR complete; after
        -m, --compare and the key and signature options, directories and
        the files of their kind, after --exclude-from any file."""
        top = self.make_dir()
        make_tree(top, {"tree/sub/x": b"", "kept.json": b"", "plain": b"",
                        "key.pub": b"", "kept.json.sig": b""})
        offered = self.completions(top, """\
complete_words payload-verify --st
complete_words payload-verify --ig
complete_words payload-verify -m k
complete_words payload-verify t
complete_words payload-verify tree s
complete_words payload-verify --sig
complete_words payload-verify -k k
complete_words payload-verify --signature k
complete_words payload-verify -k key.pub --signature kept.json.sig t
complete_words payload-verify --com
complete_words payload-verify --new
complete_words payload-verify --compare k
complete_words payload-verify --compare - k
complete_words payload-verify --compare kept.json kept.json t
complete_words payload-verify -k key.pub --compare --old-signature k
complete_words payload-verify --exclude-
complete_words payload-verify --exclude-from k
complete_words payload-verify --exclude '*.o' t
complete_words payload-verify --exclude-from kept.json t
complete_words payload-verify --verb
complete_words payload-verify -qm k
complete_words payload-verify --man k
complete_words payload-verify --comp k
complete_words payload-verify --exclude-f k
complete_words payload-verify -qm kept.json t
complete_words payload-verify --man=kept.json t
COMP_FILEDIR_FALLBACK=1
complete_words payload-verify -m p
complete_words payload-verify -m t
complete_words payload-verify --compare t
complete_words payload-verify -k t
complete_words payload-verify --sub
complete_words payload-verify --subset 3
complete_words payload-verify --subset=1/7 t
""")
        self.assertEqual(offered,
                         ["--status --strict ", "--ignore-missing ",
                          "kept.json ", "tree ",
                          "sub ", "--signature= ", "key.pub ",
                          "kept.json.sig ", "tree ", "--compare ",
                          "--new-signature= ", "kept.json ", "kept.json ",
                          " ", "kept.json.sig ",
                          "--exclude-from= ",
                          "kept.json kept.json.sig key.pub ", "tree ",
                          "tree ", "--verbose ",
                          # Options as the command line reads them:
                          # abbreviated, bundled.
                          "kept.json ", "kept.json ", "kept.json ",
                          "kept.json kept.json.sig key.pub ", "tree ",
                          "tree ",
                          # Asked to fall back to every file when none
                          # matches, still only directories and manifests.
                          " ", "tree ", "tree ", "tree ",
                          "--subset= ", "3/7 ", "tree ", ""])

    def test_no_thread_for_the_hashing(self):
        """When the thread that hashes while the manifest is read cannot be
        made, the calling thread does the work, with the same output."""
        self.need_strace()
        tree = self.make_dir()
        make_tree(tree, {"a": b"a", "b": b"b"})
        self.run_payload(tree)
        make_tree(tree, {"b": b"B", "c": b"c"})
        log = os.path.join(self.make_dir(), "strace.log")
        calls = "clone,clone3"
        run = self.run_verify([tree], "/", [
            "strace", "-f", "-qq", "-o", log, "-E",
            "ASAN_OPTIONS=detect_leaks=0", "-e", "trace=" + calls, "-e",
            "inject=%s:error=EAGAIN:when=1" % calls])
        with open(log, "rb") as f:
            self.assertIn(b"(INJECTED)", f.read())
        self.assert_verify(run, b"FAILED b" + WRITTEN + b"\nUNLISTED c\n" +
                           summary(2, failed=1, unlisted=1), 1)

    def test_closed_pipe(self):
        """A reader that goes away after one byte: status 2, no message,
        no death by SIGPIPE."""
        tree = self.make_dir()
        # Far more than a pipe holds.
        make_tree(tree, {("u%04d" % i) + "x" * 60: b"u" for i in range(3000)})
        make_tree(tree, {"payload.json": fixtures.EMPTY_MANIFEST})
        process = subprocess.Popen(self.verify_argv([]), cwd=tree,
                                   stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        self.assertEqual(process.stdout.read(1), b"U")
        process.stdout.close()
        stderr = process.communicate(timeout=RUN_TIMEOUT)[1]
        self.assertEqual((process.returncode, stderr), (2, b""))


# Mounts a 64 KiB tmpfs on $0 in the mount namespace of its own that unshare
# made, runs the rest with standard output in a file there, and copies that
# file out beside $0 before the namespace goes.
FULL_TMPFS_SCRIPT = (
    'mount -t tmpfs -o size=64k payload-test "$0" 2>/dev/null || '
    '{ echo "no tmpfs" >&2; exit 97; }; '
    '"$@" > "$0/out"; status=$?; cp "$0/out" "$0.out"; exit $status')


class OutputFailureTest(VerifyTestCase):
    """A report that cannot be written whole, to a reader that goes away or
    to a full file system: the first failed write ends the run, status 2,
    with one line naming the error (none when the reader went away)."""

    FILES = 1000
    NO_SPACE = b"payload-verify: write error: No space left on device\n"

    def setUp(self):
        super().setUp()
        self.top = self.make_dir()
        self.tree = os.path.join(self.top, "tree")
        # Each mode's report is far more than a pipe or the tmpfs holds.
        self.names = ["f%04d%s" % (i, "x" * 200) for i in range(self.FILES)]
        make_tree(self.tree, {n: b"%d" % i for i, n in enumerate(self.names)})
        # OLD lists every file with another root hash: each is FAILED.
        self.write("old.json", manifest(*[entry('"%s"' % n)
                                          for n in self.names]))
        self.write("new.json", ref.manifest_text(
            [(n, ref.tree_hash(b"%d" % i))
             for i, n in enumerate(self.names)]))

    def write(self, name, data):
        with open(os.path.join(self.top, name), "wb") as f:
            f.write(data)

    def modes(self):
        """(label, arguments, working directory, status of a whole run)."""
        check = ["-m", "../old.json", "."]
        compare = ["--compare", "old.json", "new.json"]
        return [("--hash", ["--hash"] + self.names, self.tree, 0),
                ("check", check, self.tree, 1),
                ("check --json", ["--json"] + check, self.tree, 1),
                ("--compare", compare, self.top, 1),
                ("--compare --json", ["--json"] + compare, self.top, 1)]

    def traced(self, argv, log):
        """argv under strace, which logs the failed writes alone, when strace
        can see the program."""
        if EMULATOR or shutil.which("strace") is None:
            return argv
        return ["strace", "-f", "-qq", "-Z", "-o", log, "-E",
                "ASAN_OPTIONS=detect_leaks=0", "-e", "trace=write,writev"
                ] + argv

    def assert_one_failed_write(self, log):
        """Every write to standard output after the first failed one would
        fail as well: one failed write is no write after it."""
        if not os.path.exists(log):
            return
        with open(log, "rb") as f:
            failed = re.findall(rb"^\d+ +writev?\(1, ", f.read(), re.M)
        self.assertEqual(len(failed), 1)

    def to_head(self, argv, cwd):
        """Runs argv into "head -n 1"; (status, what head printed, stderr)."""
        head = subprocess.Popen(["head", "-n", "1"], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE)
        with head:
            verify = subprocess.Popen(argv, cwd=cwd, stdout=head.stdin,
                                      stderr=subprocess.PIPE)
            head.stdin.close()
            first = head.stdout.read()
            stderr = verify.communicate(timeout=RUN_TIMEOUT)[1]
        return verify.returncode, first, stderr

    def to_closed_pipe(self, argv, cwd):
        """Runs argv into a pipe whose read end is closed already."""
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            verify = subprocess.Popen(argv, cwd=cwd, stdout=write_end,
                                      stderr=subprocess.PIPE)
        finally:
            os.close(write_end)
        stderr = verify.communicate(timeout=RUN_TIMEOUT)[1]
        return verify.returncode, b"", stderr

    def to_full_tmpfs(self, argv, cwd):
        """Runs argv into a file on a 64 KiB tmpfs; (status, the file,
        stderr)."""
        if os.geteuid() != 0 or shutil.which("unshare") is None:
            self.skipTest("needs root and unshare")
        mount_point = os.path.join(self.make_dir(), "small")
        os.mkdir(mount_point)
        process = subprocess.run(
            ["unshare", "-m", "sh", "-c", FULL_TMPFS_SCRIPT, mount_point] +
            argv, cwd=cwd, stderr=subprocess.PIPE, timeout=RUN_TIMEOUT)
        if process.returncode == 97 and process.stderr == b"no tmpfs\n":
            self.skipTest("cannot mount a tmpfs")
        with open(mount_point + ".out", "rb") as f:
            return process.returncode, f.read(), process.stderr

    def test_table(self):
        sinks = [("head -n 1", self.to_head, b""),
                 ("closed pipe", self.to_closed_pipe, b""),
                 ("full tmpfs", self.to_full_tmpfs, self.NO_SPACE)]
        for label, args, cwd, whole_status in self.modes():
            whole = self.run_verify(args, cwd)
            self.assertEqual((whole.status, whole.stderr), (whole_status, b""))
            self.assertGreater(len(whole.stdout), 3 * 65536)
            for sink, run, message in sinks:
                with self.subTest(mode=label, sink=sink):
                    log = os.path.join(self.make_dir(), "strace.log")
                    status, out, stderr = run(
                        self.traced(self.verify_argv(args), log), cwd)
                    self.assertEqual((status, stderr), (2, message))
                    # What went out is the start of the report, cut short.
                    self.assertLess(len(out), len(whole.stdout))
                    self.assertEqual(out, whole.stdout[:len(out)])
                    if sink == "head -n 1":
                        self.assertEqual(out, whole.stdout.split(b"\n")[0] +
                                         b"\n")
                    self.assert_one_failed_write(log)

    def test_failed_close(self):
        """A file system may tell of a failed write only when standard
        output is closed (NFS): that close fails the run as a write does."""
        self.need_strace()
        make_tree(self.top, {"a": b"alpha\n"})
        hello = ref.encode_root_hash(ref.tree_hash(b"alpha\n")).encode()
        rows = [("--version", ["--version"], None),
                ("--hash", ["-j", "1", "--hash", "a"], hello + b"  a\n")]
        for label, args, stdout in rows:
            with self.subTest(label):
                log = os.path.join(self.make_dir(), "strace.log")
                strace = ["strace", "-f", "-qq", "-o", log, "-E",
                          "ASAN_OPTIONS=detect_leaks=0", "-e", "trace=close"]
                self.run_verify(args, self.top, strace)
                # strace counts the calls of each thread apart; the first
                # thread's close of standard output is the one to fail.
                with open(log, "rb") as f:
                    calls = f.read().splitlines()
                first = [c.split(None, 1)[1] for c in calls
                         if c.split()[0] == calls[0].split()[0]]
                closes = [k for k, c in enumerate(first, 1)
                          if c.startswith(b"close(1)")]
                self.assertEqual(len(closes), 1, "standard output is closed "
                                 "%d times" % len(closes))
                run = self.run_verify(args, self.top, strace + [
                    "-e", "inject=close:error=EIO:when=%d" % closes[0]])
                if stdout is not None:
                    self.assertEqual(run.stdout, stdout)
                self.assertEqual(run.stderr, b"payload-verify: write error: "
                                 b"Input/output error\n")
                self.assertEqual(run.status, 2)


class RoundTripTest(VerifyTestCase):
    """payload, then payload-verify on the same tree."""

    def test_fixtures(self):
        for label, files in fixtures.MANIFEST_FIXTURES:
            with self.subTest(label):
                directory = self.make_dir()
                make_tree(directory, files)
                self.run_payload(directory)
                text = self.manifest_of(directory)
                expected = self.expected_clean(directory, text)
                self.assert_verify(self.run_verify([], directory), expected, 0)
                # The reference's manifest, and the same document laid out
                # by Python's json, are read the same way.
                self.assertEqual(ref.build(directory).text, text)
                with open(os.path.join(directory, "payload.json"), "w") as f:
                    json.dump(json.loads(text), f, indent=2,
                              ensure_ascii=True, sort_keys=False)
                self.assert_verify(self.run_verify([], directory), expected, 0)

    def test_odd_entries_right_after_payload(self):
        """Whatever payload could not record is SKIPPED, never FAILED,
        MISSING or UNLISTED, and changes the status only with --strict."""
        wrapper = self.need_drop_dac()
        directory = self.make_dir()
        make_tree(directory, {"a": b"a", "dangling": Link("nowhere"),
                              "fifo": FIFO, b"bad\xff/x": b"x",
                              "locked/inner": b"i", "secret": b"s",
                              "sub/ok": b"ok"},
                  modes={"locked": 0o000, "secret": 0o000})
        # payload, too, runs without the power to read everything.
        run = self.run_binary(wrapper + EMULATOR + [PAYLOAD], directory)
        self.assertEqual(run.status, 1, run.stderr)
        text = self.manifest_of(directory)
        self.assertEqual(sorted(f["path"] for f in json.loads(text)["files"]),
                         ["a", "sub/ok"])
        expected = (b"SKIPPED bad\\xff/x\tname is not UTF-8\n"
                    b"SKIPPED dangling\t%s\n"
                    b"SKIPPED fifo\tnot a regular file\n"
                    b"SKIPPED locked\tdirectory cannot be listed\n"
                    b"SKIPPED secret\tcannot be read: Permission denied\n"
                    % DANGLING +
                    summary(2, skipped=5))
        self.assert_verify(self.run_verify([directory], "/", wrapper),
                           expected, 0)
        self.assert_verify(self.run_verify(["--strict", directory], "/",
                                           wrapper), expected, 1)
        run = self.run_verify(["--json", directory], "/", wrapper)
        self.assertEqual(run.status, 0)
        objects = [json.loads(line) for line in run.stdout.splitlines()]
        reasons = {base64.b64decode(o["path_base64"]) if "path_base64" in o
                   else o["path"].encode(): o.get("reason")
                   for o in objects[:-1]}
        self.assertEqual(reasons, {
            b"bad\xff/x": "name is not UTF-8",
            b"dangling": "cannot be read: No such file or directory",
            b"fifo": "not a regular file",
            b"locked": "directory cannot be listed",
            b"secret": "cannot be read: Permission denied"})
        self.assertEqual(objects[0]["path"], "bad\ufffd/x")
        self.assertEqual(objects[-1], {"kind": "summary", "checked": 2,
                                       "failed": 0, "missing": 0, "moved": 0,
                                       "unlisted": 0, "skipped": 5})

    def test_reasons_after_a_tab(self):
        """SKIPPED and MISSING lines say why after a tab, in text as the
        "reason" of JSON, each as the errno the tree gave names it."""
        wrapper, program = self.unprivileged_verify()
        directory = self.make_dir()
        os.chmod(directory, 0o755)
        listed = ["m_denied", "m_loop", "m_dangling", "m_socket", "m_fifo",
                  "m_gone", "m_closed/x"]
        make_tree(directory, {name: name.encode() for name in listed})
        self.run_payload(directory)
        d = os.fsencode(directory)
        for name in ("m_loop", "m_dangling", "m_socket", "m_fifo", "m_gone"):
            os.remove(os.path.join(d, name.encode()))
        make_tree(directory, {
            "m_loop": Link("m_loop"), "m_dangling": Link("nowhere"),
            "m_socket": SOCKET, "m_fifo": FIFO,
            "s_denied": b"s", "s_loop": Link("s_loop"),
            "s_dangling": Link("nowhere"), "s_socket": SOCKET,
            "s_fifo": FIFO, "s_closed/y": b"y", b"s_\xff": b"n"},
            modes={"m_denied": 0, "m_closed": 0, "s_denied": 0,
                   "s_closed": 0})

        def cannot(code):
            return "cannot be read: " + os.strerror(code)

        # (kind, path, reason)
        rows = [("missing", "m_closed/x",
                 "below a directory that cannot be listed"),
                ("missing", "m_dangling", cannot(errno.ENOENT)),
                ("missing", "m_denied", cannot(errno.EACCES)),
                ("missing", "m_fifo", "not a regular file"),
                ("missing", "m_gone", "gone"),
                ("missing", "m_loop", cannot(errno.ELOOP)),
                ("missing", "m_socket", "not a regular file"),
                ("skipped", "m_closed", "directory cannot be listed"),
                ("skipped", "s_closed", "directory cannot be listed"),
                ("skipped", "s_dangling", cannot(errno.ENOENT)),
                ("skipped", "s_denied", cannot(errno.EACCES)),
                ("skipped", "s_fifo", "not a regular file"),
                ("skipped", "s_loop", cannot(errno.ELOOP)),
                ("skipped", "s_socket", "not a regular file"),
                ("skipped", "s_\udcff", "name is not UTF-8")]
        missing = [r for r in rows if r[0] == "missing"]
        skipped = [r for r in rows if r[0] == "skipped"]
        text = b"".join(
            b"%s %s\t%s\n" % (kind.upper().encode(),
                               ref.shown(os.fsencode(path)), reason.encode())
            for kind, path, reason in missing + skipped)
        run = self.run_binary(wrapper + EMULATOR + [program, directory], "/")
        self.assert_verify(run, text + summary(
            len(listed), missing=len(missing), skipped=len(skipped)), 1)
        run = self.run_binary(wrapper + EMULATOR + [program, "--json",
                                                    directory], "/")
        self.assertEqual((run.status, run.stderr), (1, b""))
        told = []
        for line in run.stdout.splitlines()[:-1]:
            record = json.loads(line)
            path = (os.fsdecode(base64.b64decode(record["path_base64"]))
                    if "path_base64" in record else record["path"])
            told.append((record["kind"], path, record.get("reason")))
        self.assertEqual(told, missing + skipped)

    def four_changes(self, directory, changed, truncated, deleted, added):
        """Changes one byte of one file, truncates another, deletes a third
        and adds a fourth; returns the four lines expected, in order."""
        path = os.path.join(os.fsencode(directory), changed)
        size = os.path.getsize(path)
        with open(path, "r+b") as f:
            f.seek(size // 2)
            byte = f.read(1)
            f.seek(size // 2)
            f.write(bytes([byte[0] ^ 0x01]))
        with open(os.path.join(os.fsencode(directory), truncated), "r+b") as f:
            f.truncate(os.path.getsize(f.name) // 2)
        os.remove(os.path.join(os.fsencode(directory), deleted))
        with open(os.path.join(os.fsencode(directory), added), "wb") as f:
            f.write(b"new\n")
        problems = sorted([(changed, b"FAILED ", WRITTEN),
                           (truncated, b"FAILED ", WRITTEN),
                           (deleted, b"MISSING ", b"\tgone")])
        return ([kind + ref.shown(p) + reason + b"\n"
                 for p, kind, reason in problems] +
                [b"UNLISTED " + ref.shown(added) + b"\n"])

    def test_four_changes(self):
        directory = self.make_dir()
        # A large file is shared between workers; odd names show escaped.
        make_tree(directory, {
            "big.bin": pseudo_random(20 * 128 * 4096 + 77, 1),
            "tab\tname": pseudo_random(9000, 2),
            "caf\u00e9/new\nline": pseudo_random(4096, 3),
            "d/keep": b"keep", "d/e/f": pseudo_random(300, 4),
            "back\\slash": b"b"})
        self.run_payload(directory)
        self.assert_verify(self.run_verify([], directory), summary(6), 0)
        lines = self.four_changes(directory, b"big.bin", b"tab\tname",
                                  "caf\u00e9/new\nline".encode(),
                                  "d/caf\u00e9.txt".encode())
        self.assertEqual(lines[1],
                         b"MISSING caf\xc3\xa9/new\\x0aline\tgone\n")
        self.assertEqual(lines[2], b"FAILED tab\\x09name" + WRITTEN + b"\n")
        expected = b"".join(lines) + summary(6, 2, 1, 1)
        self.assert_verify(self.run_verify([], directory), expected, 1)
        for jobs in ("1", "3"):
            with self.subTest(jobs=jobs):
                self.assert_verify(self.run_verify(["-j", jobs], directory),
                                   expected, 1)
        with self.subTest("one processor"):
            if shutil.which("taskset") is None:
                self.skipTest("taskset is missing")
            self.assert_verify(
                self.run_verify([], directory, ["taskset", "-c", "0"]),
                expected, 1)
        with self.subTest("opens nothing outside the tree"):
            log = os.path.join(self.make_dir(), "strace.log")
            run = self.run_verify([directory], "/", self.strace_wrapper(log))
            self.assert_verify(run, expected, 1)
            paths = self.traced(log)
            root = os.fsencode(directory)
            manifest = root + b"/payload.json"
            self.assertIn(manifest, paths)
            after = paths[paths.index(manifest):]
            # What the C library and libcrypto read for themselves aside.
            outside = [p for p in after if p.startswith(b"/") and
                       p != root and not p.startswith(root + b"/") and
                       not p.startswith(SYSTEM_PREFIXES)]
            self.assertEqual(outside, [])
            self.assertIn(root + b"/big.bin", after)

    def test_output_options(self):
        """--quiet drops the summary and, without --strict, the lines that
        do not count against the status; --status drops everything;
        --strict turns unlisted and skipped files into a problem; --verbose
        adds an OK line for each listed file that matches, in the
        manifest's order, and JSON objects carry root hashes."""
        directory = self.make_dir()
        make_tree(directory, {"a": b"a", "c": b"c", "b": b"b"})
        self.run_payload(directory)
        order = [os.fsencode(f["path"]) for f in
                 json.loads(self.manifest_of(directory))["files"]]

        def root(data):
            return ref.encode_root_hash(ref.tree_hash(data))

        def verbose(lines, failed=()):
            oks = b"".join(b"FAILED " + p + WRITTEN + b"\n" if p in failed
                           else b"OK " + p + b"\n" for p in order)
            return oks + b"".join(line + b"\n" for line in lines.splitlines()
                                  if not line.startswith(b"FAILED "))

        # (step, change, lines, those that count without --strict, summary,
        # status, with --strict, the failed)
        steps = [("clean", {}, b"", b"", summary(3), 0, 0, ()),
                 ("added", {"new": b"n"}, b"UNLISTED new\n", b"",
                  summary(3, unlisted=1), 0, 1, ()),
                 ("a dangling link", {"dangling": Link("nowhere")},
                  b"UNLISTED new\nSKIPPED dangling\t%s\n" % DANGLING, b"",
                  summary(3, unlisted=1, skipped=1), 0, 1, ()),
                 ("changed", {"b": b"B"},
                  b"FAILED b%s\nUNLISTED new\nSKIPPED dangling\t%s\n"
                  % (WRITTEN, DANGLING),
                  b"FAILED b%s\n" % WRITTEN,
                  summary(3, failed=1, unlisted=1, skipped=1),
                  1, 1, (b"b",))]
        for label, change, lines, problems, last, status, strict_status, \
                failed in steps:
            make_tree(directory, change)
            with self.subTest(label):
                self.assert_verify(self.run_verify(["-v"], directory),
                                   verbose(lines, failed) + last, status)
                self.assert_verify(self.run_verify(["--verbose", "-q"],
                                                   directory),
                                   problems, status)
                run = self.run_verify(["-v", "--json"], directory)
                objects = [json.loads(line)
                           for line in run.stdout.splitlines()]
                self.assertEqual(
                    [o for o in objects if o["kind"] in ("ok", "failed")],
                    [{"kind": "failed", "path": "b", "expected": root(b"b"),
                      "actual": root(b"B"), "written_since_manifest": True}
                     if p in failed else
                     {"kind": "ok", "path": p.decode(),
                      "root_hash": root(p)} for p in order])
                run = self.run_verify(["-q", "--json"], directory)
                objects = [json.loads(line)
                           for line in run.stdout.splitlines()]
                self.assertEqual(([o["kind"] for o in objects[:-1]],
                                  objects[-1]["kind"], run.status),
                                 (["failed"] * len(failed), "summary", status))
                self.assert_verify(self.run_verify([], directory),
                                   lines + last, status)
                self.assert_verify(self.run_verify(["-q"], directory),
                                   problems, status)
                self.assert_verify(self.run_verify(["--status"], directory),
                                   b"", status)
                self.assert_verify(self.run_verify(["--strict", "--status"],
                                                   directory), b"",
                                   strict_status)
                self.assert_verify(self.run_verify(["--strict", "-q"],
                                                   directory), lines,
                                   strict_status)

    def test_moves(self):
        """A gone file whose contents are in exactly one unlisted file is
        MOVED, the two paths split by a tab; anything less sure stays
        MISSING and UNLISTED."""
        directory = self.make_dir()
        make_tree(directory, {"docs/a -> b.txt": b"unique", "twin1": b"same",
                              "keep": b"keep", "twin2": b"same",
                              "z/tab\there": b"tab"})
        self.run_payload(directory)
        d = os.fsencode(directory)
        os.rename(d + b"/docs/a -> b.txt", d + b"/moved -> c.txt")
        os.rename(d + b"/z/tab\there", d + b"/z/tab\tthere")
        # One gone file, two unlisted copies of it: not a move.
        os.rename(d + b"/twin1", d + b"/copy1")
        make_tree(directory, {"copy2": b"same"})
        run = self.run_verify([], directory)
        self.assert_verify(run, b"MOVED docs/a -> b.txt\tmoved -> c.txt\n"
                           b"MISSING twin1\tgone\n"
                           b"MOVED z/tab\\x09here\tz/tab\\x09there\n"
                           b"UNLISTED copy1\nUNLISTED copy2\n" +
                           summary(5, missing=1, moved=2, unlisted=2), 1)
        moved = [line.split(b" ", 1)[1].split(b"\t")
                 for line in run.stdout.splitlines()
                 if line.startswith(b"MOVED ")]
        self.assertEqual(moved, [[b"docs/a -> b.txt", b"moved -> c.txt"],
                                 [b"z/tab\\x09here", b"z/tab\\x09there"]])
        run = self.run_verify(["--json"], directory)
        objects = [json.loads(line) for line in run.stdout.splitlines()]
        self.assertEqual(objects[0], {"kind": "moved",
                                      "path": "docs/a -> b.txt",
                                      "to": "moved -> c.txt",
                                      "root_hash": ref.encode_root_hash(
                                          ref.tree_hash(b"unique"))})

    def test_ignore_missing(self):
        """--ignore-missing: listed files that are gone are neither reported
        nor counted; one renamed is then unlisted, which counts only with
        --strict; a listed name still there but unreadable is missing; when
        nothing listed is left to check, a line says so."""
        directory = self.make_dir()
        make_tree(directory, {"changed": b"c", "gone": b"g", "keep": b"k",
                              "fifo": b"f", "old name": b"m", "sub/x": b"x"})
        self.run_payload(directory)
        d = os.fsencode(directory)
        make_tree(directory, {"changed": b"C"})
        os.remove(d + b"/gone")
        os.rename(d + b"/old name", d + b"/new name")
        os.remove(d + b"/fifo")
        os.mkfifo(d + b"/fifo")
        os.mkdir(d + b"/left")
        nothing = b"payload-verify: no listed file was checked\n"
        # (label, arguments, stdout, stderr, status)
        rows = [("not ignored", [],
                 b"FAILED changed%s\nMISSING fifo\tnot a regular file\n"
                 b"MISSING gone\tgone\n"
                 b"MOVED old name\tnew name\n" % WRITTEN +
                 summary(6, failed=1, missing=2, moved=1), b"", 1),
                ("ignored", ["--ignore-missing"],
                 b"FAILED changed%s\nMISSING fifo\tnot a regular file\n"
                 b"UNLISTED new name\n" % WRITTEN +
                 summary(4, failed=1, missing=1, unlisted=1), b"", 1),
                ("the renamed file passes", ["--ignore-missing", ".", "keep",
                                             "old name", "new name"],
                 b"UNLISTED new name\n" + summary(1, unlisted=1), b"", 0),
                ("the renamed file fails with --strict",
                 ["--ignore-missing", "--strict", ".", "keep", "old name",
                  "new name"],
                 b"UNLISTED new name\n" + summary(1, unlisted=1), b"", 1),
                ("quiet", ["--ignore-missing", "-q", ".", "keep", "gone",
                           "new name"], b"", b"", 0),
                ("in JSON", ["--ignore-missing", "--json", ".", "gone",
                             "sub"],
                 b'{"kind":"summary","checked":1,"failed":0,"missing":0,'
                 b'"moved":0,"unlisted":0,"skipped":0}\n', b"", 0),
                ("nothing left to check", ["--ignore-missing", ".", "gone"],
                 summary(0), nothing, 1),
                ("nothing left, quiet", ["--ignore-missing", "--status", ".",
                                         "gone", "old name"], b"", nothing,
                 1),
                ("a PATH with no listed file", ["--ignore-missing", ".",
                                                "left"], summary(0), nothing,
                 1)]
        for label, args, stdout, stderr, status in rows:
            with self.subTest(label):
                run = self.run_verify(args, directory)
                self.assertEqual(run.stdout.decode("utf-8", "replace"),
                                 stdout.decode())
                self.assertEqual(run.stderr, stderr)
                self.assertEqual(run.status, status)

    def test_ignore_missing_leaves_out_only_what_is_gone(self):
        """--ignore-missing leaves out a listed file only when it is gone
        (no such file, or a component of its path is no directory); below a
        directory that cannot be listed or searched, or a link that cannot
        be followed, it may be there and is still MISSING."""
        wrapper, program = self.unprivileged_verify()

        def replace_by_file(tree):
            shutil.rmtree(os.path.join(tree, "s"))
            make_tree(tree, {"s": b"a file now"})

        UNLISTED = b"directory cannot be listed"
        BELOW_UNLISTED = b"below " + UNLISTED.replace(b"directory",
                                                      b"a directory that")
        BELOW_UNREAD = b"below a file that cannot be read"
        DENIED = b"cannot be read: " + os.strerror(errno.EACCES).encode()
        # (label, layout, change, lines without the option, lines with it,
        # checked without, checked with)
        rows = [("a directory that cannot be listed", {"p/f": b"f"},
                 lambda tree: os.chmod(os.path.join(tree, "p"), 0),
                 [b"MISSING p/f\t" + BELOW_UNLISTED,
                  b"SKIPPED p\t" + UNLISTED],
                 [b"MISSING p/f\t" + BELOW_UNLISTED,
                  b"SKIPPED p\t" + UNLISTED],
                 2, 2),
                ("a directory that cannot be searched",
                 {"q/g": b"g", "q/sub/h": b"h"},
                 lambda tree: os.chmod(os.path.join(tree, "q"), 0o644),
                 [b"MISSING q/g\t" + DENIED,
                  b"MISSING q/sub/h\t" + BELOW_UNREAD,
                  b"SKIPPED q/sub\t" + DENIED],
                 [b"MISSING q/g\t" + DENIED,
                  b"MISSING q/sub/h\t" + BELOW_UNREAD,
                  b"SKIPPED q/sub\t" + DENIED],
                 3, 3),
                ("a link into a directory closed to the user",
                 {"hid/d/x": b"x", "l": Link("hid/d")},
                 lambda tree: os.chmod(os.path.join(tree, "hid"), 0),
                 [b"MISSING hid/d/x\t" + BELOW_UNLISTED,
                  b"MISSING l/x\t" + BELOW_UNREAD, b"SKIPPED hid\t" + UNLISTED,
                  b"SKIPPED l\t" + DENIED],
                 [b"MISSING hid/d/x\t" + BELOW_UNLISTED,
                  b"MISSING l/x\t" + BELOW_UNREAD, b"SKIPPED hid\t" + UNLISTED,
                  b"SKIPPED l\t" + DENIED], 3, 3),
                ("a file removed", {"r/h": b"h"},
                 lambda tree: os.remove(os.path.join(tree, "r", "h")),
                 [b"MISSING r/h\tgone"], [], 2, 1),
                ("a directory on the path replaced by a file", {"s/i": b"i"},
                 replace_by_file, [b"MISSING s/i\tgone", b"UNLISTED s"],
                 [b"UNLISTED s"], 2, 1)]
        variants = [[], ["-q"], ["--status"]]
        for label, layout, change, lines, ignored, checked, left in rows:
            tree = self.make_dir()
            os.chmod(tree, 0o755)
            make_tree(tree, dict(layout, keep=b"k"))
            self.run_payload(tree)
            change(tree)
            for ignore in ([], ["--ignore-missing"]):
                told = ignored if ignore else lines
                missing = sum(line.startswith(b"MISSING ") for line in told)
                counts = {"missing": missing,
                          "unlisted": sum(line.startswith(b"UNLISTED ")
                                          for line in told),
                          "skipped": sum(line.startswith(b"SKIPPED ")
                                         for line in told)}
                for variant in variants:
                    with self.subTest(label, options=ignore + variant):
                        run = self.run_binary(
                            wrapper + EMULATOR + [program] + ignore +
                            variant + [tree], "/")
                        if variant == ["--status"]:
                            stdout = b""
                        elif variant == ["-q"]:
                            stdout = b"".join(
                                line + b"\n" for line in told
                                if line.startswith(b"MISSING "))
                        else:
                            stdout = (b"".join(line + b"\n" for line in told) +
                                      summary(left if ignore else checked,
                                              **counts))
                        self.assert_verify(run, stdout, 1 if missing else 0)

    def test_manifest_elsewhere(self):
        """A read-only tree checked against a manifest kept outside it, from
        a file or standard input; a manifest inside the tree under another
        name is not reported."""
        wrapper = self.need_drop_dac()
        top = self.make_dir()
        tree = os.path.join(top, "tree")
        make_tree(tree, {"a": b"a", "sub/b": b"b"})
        self.run_payload(tree)
        kept = os.path.join(top, "kept.json")
        os.rename(os.path.join(tree, "payload.json"), kept)
        with open(kept, "rb") as f:
            text = f.read()
        make_tree(tree, {"sub/b": b"B"})
        # Nothing below top may be written, not even by root (wrapper).
        for path, mode in (("tree/a", 0o444), ("tree/sub/b", 0o444),
                           ("tree/sub", 0o555), ("tree", 0o555)):
            os.chmod(os.path.join(top, path), mode)
        expected = b"FAILED sub/b" + WRITTEN + b"\n" + summary(2, failed=1)
        # Read as it comes, the manifest has no time to tell by.
        untimed = b"FAILED sub/b\n" + summary(2, failed=1, not_written=None)
        rows = [("a file", ["-m", kept, tree], None, "/", expected),
                ("a relative name", ["--manifest=../kept.json", "."], None,
                 tree, expected),
                ("standard input, a pipe", ["-m", "-", tree], text, "/",
                 untimed),
                ("standard input, a file", ["-m", "-", tree], kept, "/",
                 untimed)]
        for label, args, stdin, cwd, expected_here in rows:
            with self.subTest(label):
                if isinstance(stdin, str):
                    with open(stdin, "rb") as f:
                        process = subprocess.run(
                            self.verify_argv(args, wrapper), cwd=cwd,
                            stdin=f, capture_output=True,
                            timeout=RUN_TIMEOUT)
                    run = fixtures.Run(process.returncode, process.stdout,
                                       process.stderr)
                elif stdin is not None:
                    run = self.run_binary(self.verify_argv(args, wrapper),
                                          cwd, stdin=stdin)
                else:
                    run = self.run_verify(args, cwd, wrapper)
                self.assert_verify(run, expected_here, 1)
        with self.subTest("inside the tree"):
            for path in ("tree", "tree/sub"):
                os.chmod(os.path.join(top, path), 0o755)
            inside = os.path.join(tree, "sub", "copy.json")
            # With its time: a copy's own would be the copy's.
            shutil.copy2(kept, inside)
            self.assert_verify(self.run_verify(["-m", inside, tree], "/"),
                               expected, 1)
        with self.subTest("standard input, a file inside the tree"):
            with open(inside, "rb") as f:
                process = subprocess.run(self.verify_argv(["-m", "-", tree]),
                                         cwd="/", stdin=f, capture_output=True,
                                         timeout=RUN_TIMEOUT)
            self.assert_verify(fixtures.Run(process.returncode, process.stdout,
                                            process.stderr), untimed, 1)
        with self.subTest("refused on standard input"):
            self.assert_refused(
                self.run_binary(self.verify_argv(["-m", "-", tree]), "/",
                                stdin=b"[]"),
                "-: the top level is not an object")

    def test_subset(self):
        """PATHs check only what lies at or below them."""
        directory = self.make_dir()
        make_tree(directory, {"a/x": b"x", "a/y": b"y", "ab": b"ab",
                              "b/z": b"z", "c": b"c"})
        self.run_payload(directory)
        make_tree(directory, {"a/x": b"X", "ab": b"AB", "b/new": b"n",
                              "a/new": b"n"})
        os.remove(os.path.join(directory, "c"))
        rows = [("a directory", ["a"],
                 b"FAILED a/x%s\nUNLISTED a/new\n" % WRITTEN +
                 summary(2, failed=1, unlisted=1), 1),
                ("written with slashes and dots", ["./a//", "ab"],
                 b"FAILED a/x%s\nFAILED ab%s\nUNLISTED a/new\n"
                 % (WRITTEN, WRITTEN) +
                 summary(3, failed=2, unlisted=1), 1),
                ("a file", ["b/z"], summary(1), 0),
                ("a gone file", ["c"], b"MISSING c\tgone\n" +
                 summary(1, missing=1), 1),
                ("the whole tree", ["b", "."],
                 b"FAILED a/x%s\nFAILED ab%s\nMISSING c\tgone\n"
                 b"UNLISTED a/new\n" % (WRITTEN, WRITTEN) +
                 b""
                 b"UNLISTED b/new\n" + summary(5, 2, 1, 2), 1)]
        for label, paths, expected, status in rows:
            with self.subTest(label):
                self.assert_verify(self.run_verify([directory] + paths),
                                   expected, status)
        with self.subTest("a name in neither"):
            run = self.run_verify([directory, "b/z", "nothing"])
            self.assertEqual(run.stdout, summary(1))
            self.assertEqual(run.stderr, b"payload-verify: nothing: not in "
                             b"the manifest or the tree\n")
            self.assertEqual(run.status, 1)
        # Looked up from inside the directory, not from where the check
        # runs: an empty directory, and a name through a link the walk does
        # not enter (it leads back up).
        os.mkdir(os.path.join(directory, "empty"))
        os.symlink("..", os.path.join(directory, "a", "up"))
        # PATHs that select no listed file check nothing, which is no
        # clean check: a typo must not pass a script.
        nothing = b"payload-verify: no listed file was checked\n"
        with self.subTest("names that exist with no file walked below"):
            run = self.run_verify([directory, "empty", "a/up/b/z"])
            self.assertEqual(run.stderr, nothing)
            self.assertEqual(run.stdout, summary(0))
            self.assertEqual(run.status, 1)
        with self.subTest("a file in the tree but not in the manifest"):
            run = self.run_verify([directory, "a/new"])
            self.assertEqual(run.stderr, nothing)
            self.assertEqual(run.stdout,
                             b"UNLISTED a/new\n" + summary(0, unlisted=1))
            self.assertEqual(run.status, 1)
        with self.subTest("said with --status and --json too"):
            for option in ("--status", "--json", "-q"):
                run = self.run_verify([option, directory, "a/new"])
                self.assertEqual((run.stderr, run.status), (nothing, 1))

    def test_hash(self):
        """--hash: sha256sum's layout, hashes as the manifest writes them."""
        directory = self.make_dir()
        make_tree(directory, {"a": b"hello\n", "back\\slash": b"",
                              "new\nline": b"x",
                              "big": pseudo_random(129 * 4096, 9)})
        def sha256(data):
            return base64.urlsafe_b64encode(
                hashlib.sha256(data).digest()).rstrip(b"=")

        hello, empty, x = sha256(b"hello\n"), sha256(b""), sha256(b"x")
        big = ref.encode_root_hash(
            ref.tree_hash(pseudo_random(129 * 4096, 9))).encode()
        run = self.run_verify(["--hash", "a", "back\\slash", "new\nline",
                               "big", "../" + os.path.basename(directory) +
                               "/a"], directory)
        name = os.path.basename(directory).encode()
        self.assert_verify(run, b"".join([
            hello + b"  a\n", b"\\" + empty + b"  back\\\\slash\n",
            b"\\" + x + b"  new\\nline\n", big + b"  big\n",
            hello + b"  ../" + name + b"/a\n"]), 0)
        run = self.run_verify(["--hash", "gone", "a", "."], directory)
        self.assertEqual(run.stdout, hello + b"  a\n")
        self.assertEqual(run.stderr, b"payload-verify: gone: No such file "
                         b"or directory\npayload-verify: .: not a regular "
                         b"file\n")
        self.assertEqual(run.status, 1)
        with open(os.path.join(directory, "a"), "rb") as f:
            process = subprocess.run(EMULATOR + [VERIFY, "--hash", "-"],
                                     stdin=f, capture_output=True)
        self.assertEqual(process.stdout, hello + b"  -\n")

    # (label, name, how a report line shows it)
    FORMAT_CHARACTER_NAMES = [
        ("right-to-left override", "a\u202eb", b"a\\u202eb"),
        ("an override that makes the name read as another's",
         "report\u202efdp.exe", b"report\\u202efdp.exe"),
        ("isolates", "\u2066l\u2069\u2067r\u2069\u2068f\u2069",
         b"\\u2066l\\u2069\\u2067r\\u2069\\u2068f\\u2069"),
        ("embeddings, overrides and their end", "\u202ae\u202bf\u202dg\u202c",
         b"\\u202ae\\u202bf\\u202dg\\u202c"),
        ("marks", "m\u200e\u200f\u061c", b"m\\u200e\\u200f\\u061c"),
        ("zero width", "z\u200b\u200c\u200d\u2060\ufeff",
         b"z\\u200b\\u200c\\u200d\\u2060\\ufeff"),
        ("soft hyphen", "soft\u00adhyphen", b"soft\\u00adhyphen"),
        ("tags, above U+FFFF", "flag\U000e0067\U000e007f",
         b"flag\\U000e0067\\U000e007f"),
        ("a drawn format character kept", "n\u0600", "n\u0600".encode()),
        ("right-to-left letters kept", "\u05e9\u05dc\u05d5\u05dd \u0645",
         "\u05e9\u05dc\u05d5\u05dd \u0645".encode()),
    ]

    def test_format_characters_in_names(self):
        """Names holding format characters that reorder or hide text are
        escaped in text lines, so that no line reads as another file's, and
        are exact in JSON; the tree check, --compare and --hash alike."""
        top = self.make_dir()
        directory = os.path.join(top, "tree")
        rows = self.FORMAT_CHARACTER_NAMES
        for label, name, shown in rows:
            self.assertEqual(ref.shown(name.encode()), shown, label)
        # Per row: one file changed, one gone, one moved, one added.
        before, after = {}, {}
        for i, (_, name, _) in enumerate(rows):
            d = "d%d/" % i
            before.update({d + name: b"old%d" % i, d + "gone" + name:
                           b"gone%d" % i, d + "mv" + name: b"mv%d" % i})
            after.update({d + name: b"new%d" % i, d + "mv2" + name:
                          b"mv%d" % i, d + "add" + name: b"add%d" % i})
        make_tree(directory, before)
        self.run_payload(directory)
        old = self.manifest_of(directory)
        for path in before:
            os.remove(os.path.join(directory, path))
        make_tree(directory, after)
        listed, unlisted, moves = [], [], set()
        for i, (_, name, shown) in enumerate(rows):
            d = b"d%d/" % i
            raw = name.encode()
            listed += [(d + raw, b"FAILED " + d + shown + WRITTEN),
                       (d + b"gone" + raw, b"MISSING " + d + b"gone" + shown +
                        b"\tgone"),
                       (d + b"mv" + raw, b"MOVED " + d + b"mv" + shown +
                        b"\t" + d + b"mv2" + shown)]
            unlisted.append((d + b"add" + raw, b"UNLISTED " + d + b"add" +
                             shown))
            moves.add(("moved", d + b"mv" + raw, d + b"mv2" + raw))
        n = len(rows)
        text = b"".join(line + b"\n" for _, line in
                        sorted(listed) + sorted(unlisted))
        expected = text + summary(3 * n, failed=n, missing=n, unlisted=n,
                                  moved=n)
        check = self.run_verify([], directory)
        self.assert_verify(check, expected, 1)
        kinds = {b"FAILED": "failed", b"MISSING": "missing",
                 b"UNLISTED": "unlisted"}
        wanted = moves | {(kinds[line.split(b" ")[0]], path, None)
                          for path, line in listed + unlisted
                          if not line.startswith(b"MOVED")}
        runs = [("check --json", self.run_verify(["--json"], directory))]
        # NEW is the manifest of the tree as it is now.
        self.run_payload(directory)
        with open(os.path.join(top, "old.json"), "wb") as f:
            f.write(old)
        compare = ["--compare", "../old.json", "payload.json"]
        text_compare = self.run_verify(compare, directory)
        self.assert_verify(text_compare, without_written_notes(expected), 1)
        runs.append(("--compare --json",
                     self.run_verify(["--json"] + compare, directory)))
        for label, run in runs:
            with self.subTest(label):
                self.assertEqual((run.status, run.stderr), (1, b""))
                found = set()
                for line in run.stdout.splitlines()[:-1]:
                    record = json.loads(line)
                    to = record.get("to")
                    found.add((record["kind"], record["path"].encode(),
                               to.encode() if to is not None else None))
                self.assertEqual(found, wanted)
        with self.subTest("--hash"):
            paths = sorted(after)
            run = self.run_verify(["--hash"] + paths, directory)
            lines = []
            for path in paths:
                shown = ref.shown(path.encode())
                lines.append((b"\\" if shown != path.encode() else b"") +
                             ref.encode_root_hash(ref.tree_hash(
                                 after[path])).encode() + b"  " + shown +
                             b"\n")
            self.assert_verify(run, b"".join(lines), 0)

    def test_links_are_followed_as_payload_follows_them(self):
        outside = self.make_dir()
        make_tree(outside, {"f": b"outside", "g": b"g"})
        directory = self.make_dir()
        make_tree(directory, {"real/a": b"a", "dir_link": Link("real"),
                              "file_link": Link("real/a"),
                              "out": Link(outside), "loop/up": Link("..")})
        self.run_payload(directory)
        self.assertIn(b'"out/f"', self.manifest_of(directory))
        self.assert_verify(self.run_verify([], directory), summary(5), 0)
        with open(os.path.join(outside, "f"), "ab") as f:
            f.write(b"!")
        os.remove(os.path.join(outside, "g"))
        self.assert_verify(self.run_verify([], directory),
                           b"FAILED out/f%s\nMISSING out/g\tgone\n" % WRITTEN +
                           summary(5, 1, 1), 1)

    def test_staging_look_alikes_are_checked(self):
        """Files named like payload's staging files are checked like any
        other; one of its own is neither checked nor UNLISTED."""
        directory = self.make_dir()
        own = ".payload.json.tmp3333333333333333"
        make_tree(directory, dict(STAGING_LOOK_ALIKES, a=b"a", **{own: b"s"}))
        text = ref.build(directory).text
        with open(os.path.join(directory, "payload.json"), "wb") as f:
            f.write(text)
        count = len(STAGING_LOOK_ALIKES) + 1
        self.assertEqual(len(json.loads(text)["files"]), count)
        self.assert_verify(self.run_verify([], directory), summary(count), 0)
        # payload writes the same manifest, and removes only its own file.
        self.run_payload(directory)
        self.assertEqual(self.manifest_of(directory), text)
        self.assertNotIn(own, os.listdir(directory))
        self.assert_verify(self.run_verify([], directory), summary(count), 0)

    def test_stale_staging_file_is_left_in_place(self):
        """A check never changes the tree it checks: a stale staging file
        of payload's own (its exact name, no run holding it), which payload
        removes, is neither checked nor UNLISTED, and still there, the same
        file with the same bytes, after the check."""
        directory = self.make_dir()
        stale = os.path.join(directory, ".payload.json.tmp0123456789abcdef")
        staged = b'{"block_size":4096,"files":[{"path":"a"'
        make_tree(directory, {"a": b"a", "sub/b": b"b"})
        make_tree(directory, {os.path.basename(stale): staged})
        text = ref.build(directory).text
        self.assertEqual([f["path"] for f in json.loads(text)["files"]],
                         ["a", "sub/b"])
        with open(os.path.join(directory, "payload.json"), "wb") as f:
            f.write(text)
        before = os.stat(stale)
        self.assert_verify(self.run_verify(["--strict"], directory),
                           summary(2), 0)
        after = os.stat(stale)
        self.assertEqual((after.st_dev, after.st_ino, after.st_size),
                         (before.st_dev, before.st_ino, before.st_size))
        with open(stale, "rb") as f:
            self.assertEqual(f.read(), staged)

    def test_unreadable_files_are_missing(self):
        wrapper = self.need_drop_dac()
        directory = self.make_dir()
        make_tree(directory, {"open": b"1", "closed": b"2", "sub/x": b"3",
                              "sub/y": b"4"})
        self.run_payload(directory)
        os.chmod(os.path.join(directory, "closed"), 0)
        os.chmod(os.path.join(directory, "sub"), 0)
        self.addCleanup(os.chmod, os.path.join(directory, "sub"), 0o755)
        run = self.run_verify([directory], "/", wrapper)
        self.assert_verify(run, b"MISSING closed\tcannot be read: Permission "
                           b"denied\nMISSING sub/x\tbelow a directory that "
                           b"cannot be listed\nMISSING sub/y\tbelow a "
                           b"directory that cannot be listed\n"
                           b"SKIPPED sub\tdirectory cannot be listed\n" +
                           summary(4, missing=3, skipped=1), 1)

    def test_open_file_limit(self):
        if EMULATOR:
            self.skipTest("an emulator keeps descriptors of its own below "
                          "the limit")
        directory = self.make_dir()
        layout = fixtures.descriptor_hungry_layout()
        make_tree(directory, layout)
        self.run_payload(directory)
        # -j asks for more workers than the limit leaves descriptors for.
        for limit, jobs in ((32, None), (16, None), (8, None), (10, 64),
                            (32, 1000), (16, 2)):
            with self.subTest(limit=limit, jobs=jobs):
                args = ([] if jobs is None else ["-j", str(jobs)])
                run = self.run_verify(
                    args + [directory],
                    preexec_fn=lambda n=limit: resource.setrlimit(
                        resource.RLIMIT_NOFILE, (n, n)))
                self.assert_verify(run, summary(len(layout)), 0)

    def test_few_free_descriptors(self):
        """Started with most of its open-file limit taken by descriptors it
        inherited, payload-verify waits for its own to close, the manifest's
        among them once it is read, rather than take an intact file for
        missing; with fewer than the least a check needs (the directory, the
        manifest, then one at a time), one line names the limit, status 2.
        --hash needs one at a time, as the loader does before."""
        if EMULATOR:
            self.skipTest("an emulator keeps descriptors of its own below "
                          "the limit")
        directory = self.make_dir()
        make_tree(directory, fixtures.NESTED_LAYOUT)
        self.run_payload(directory)
        found, _ = reference_walk(directory)
        refused = b"payload-verify: out of descriptors (open-file limit 32)\n"
        for args in ([], ["--strict"], ["-j", "8"]):
            for free in range(1, 7):
                with self.subTest(args=args, free=free):
                    run = self.run_verify(
                        args + [directory],
                        **fixtures.leaving_free_descriptors(free))
                    if free < 2:
                        self.assertEqual((run.stdout, run.stderr, run.status),
                                         (b"", refused, 2))
                    else:
                        self.assert_verify(run, summary(len(found)), 0)
        names = [os.fsdecode(path) for path in found]
        lines = []
        for path in found:
            with open(os.path.join(os.fsencode(directory), path), "rb") as f:
                root = ref.encode_root_hash(ref.tree_hash(f.read()))
            lines.append(root.encode() + b"  " + path + b"\n")
        for free in range(1, 4):
            with self.subTest("--hash", free=free):
                run = self.run_verify(
                    ["--hash"] + names, directory,
                    **fixtures.leaving_free_descriptors(free))
                self.assert_verify(run, b"".join(lines), 0)

    def test_free_descriptors_low_in_the_table(self):
        """Descriptors inherited at the top of the table, the free ones
        below, where workers keep the files they read to close them in runs:
        what they keep is let go once an open lacks one, and no intact file
        is taken for missing."""
        if EMULATOR:
            self.skipTest("an emulator keeps descriptors of its own below "
                          "the limit")
        directory = self.make_dir()
        layout = fixtures.descriptor_hungry_layout()
        make_tree(directory, layout)
        self.run_payload(directory)
        for args in ([], ["-j", "8"]):
            for free in (10, 20, 31):
                with self.subTest(args=args, free=free):
                    run = self.run_verify(
                        args + ["--strict", directory],
                        **fixtures.leaving_free_descriptors(free, 64,
                                                            low=True))
                    self.assert_verify(run, summary(len(layout)), 0)

    def test_hash_short_of_descriptors(self):
        """--hash on one thread, EMFILE or ENFILE injected into the open of
        one file: tried again, every line is there; into every open from the
        first file's on: the one line naming the limit, status 2."""
        directory = self.make_dir()
        make_tree(directory, {"a": b"a\n", "b": b"b\n"})
        log = os.path.join(self.make_dir(), "strace.log")
        args = ["--hash", "-j", "1", "a", "b"]
        clean = self.run_verify(args, directory,
                                self.strace_wrapper(log, "openat"))
        self.assertEqual(clean.status, 0)
        with open(log, "rb") as f:
            calls = [line for line in f.read().splitlines()
                     if b"openat(" in line]
        first = next(n for n, call in enumerate(calls, 1)
                     if b'"a", O_RDONLY' in call)
        limit = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
        for error, text in (
                ("EMFILE", "open-file limit %d" % limit),
                ("ENFILE", "the system's open-file table is full")):
            refused = b"payload-verify: out of descriptors (%s)\n" % (
                text.encode())
            for when in ("%d" % first, "%d" % (first + 1), "%d+" % first):
                with self.subTest(error=error, when=when):
                    inject = "inject=openat:error=%s:when=%s" % (error, when)
                    run = self.run_verify(
                        args, directory,
                        self.strace_wrapper(log, "openat") + ["-e", inject])
                    with open(log, "rb") as f:
                        self.assertIn(b"(INJECTED)", f.read())
                    if when.endswith("+"):
                        self.assertEqual((run.stdout, run.stderr, run.status),
                                         (b"", refused, 2))
                    else:
                        self.assert_verify(run, clean.stdout, 0)

    def test_deeper_than_path_max(self):
        """A directory whose name needs more than 4096 bytes is walked from
        ".", as payload walks it."""
        top = self.make_dir()
        fd = fixtures.open_deep_directory(top)
        self.addCleanup(os.close, fd)
        os.mkdir("sub", dir_fd=fd)
        for name, data in (("a.txt", b"a"), ("sub/b.txt", b"b")):
            with open(name, "wb",
                      opener=lambda p, f: os.open(p, f, 0o644, dir_fd=fd)) as f:
                f.write(data)
        os.symlink("missing", "gone", dir_fd=fd)
        enter = {"preexec_fn": lambda: os.fchdir(fd), "pass_fds": [fd]}
        self.run_payload(top, **enter)
        self.assert_verify(self.run_verify([], top, **enter),
                           b"SKIPPED gone\t%s\n" % DANGLING +
                           summary(2, skipped=1), 0)
        with open("sub/b.txt", "ab",
                  opener=lambda p, f: os.open(p, f, dir_fd=fd)) as f:
            f.write(b"!")
        self.assert_verify(self.run_verify([], top, **enter),
                           b"FAILED sub/b.txt%s\nSKIPPED gone\t%s\n"
                           % (WRITTEN, DANGLING) +
                           summary(2, 1, skipped=1), 1)

    def test_usr_include(self):
        if not os.path.isdir("/usr/include"):
            self.skipTest("no /usr/include")
        directory = self.make_dir()
        subprocess.run(["cp", "-a", "/usr/include/.", directory], check=True)
        self.run_payload(directory)
        text = self.manifest_of(directory)
        clean = self.expected_clean(directory, text)
        self.assert_verify(self.run_verify([], directory), clean, 0)
        files = [os.fsencode(f["path"]) for f in json.loads(text)["files"]]
        self.assertGreater(len(files), 1000)
        sized = [p for p in files if os.path.getsize(
            os.path.join(os.fsencode(directory), p)) > 2]
        lines = self.four_changes(directory, sized[len(sized) // 3],
                                  sized[len(sized) // 2], sized[-1],
                                  b"added.h")
        skipped = clean[:clean.rindex(b"\n", 0, -1) + 1] \
            if clean.count(b"\n") > 1 else b""
        expected = (b"".join(lines) + skipped +
                    summary(len(files), 2, 1, 1,
                            skipped=skipped.count(b"\n")))
        self.assert_verify(self.run_verify([], directory), expected, 1)


def endless_input(argv, cwd, chunk, timeout=RUN_TIMEOUT, head=b"",
                  preexec_fn=None):
    """Runs argv with head, then chunk over and over, written to its
    standard input until it closes the pipe; returns its Run (None past
    timeout) and the bytes that went into the pipe."""
    # A pipe of our own: communicate() would close one it made.
    read_end, write_end = os.pipe()
    try:
        process = subprocess.Popen(argv, cwd=cwd, stdin=read_end,
                                   stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE,
                                   start_new_session=True,
                                   preexec_fn=preexec_fn)
    finally:
        os.close(read_end)
    written = [0]

    def feed():
        try:
            if head:
                written[0] += os.write(write_end, head)
            while True:
                written[0] += os.write(write_end, chunk)
        except OSError:
            pass
        finally:
            os.close(write_end)

    feeder = threading.Thread(target=feed)
    feeder.start()
    try:
        stdout, stderr = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()
        feeder.join()
        return None, written[0]
    feeder.join()
    return fixtures.Run(process.returncode, stdout, stderr), written[0]


class InputTest(VerifyTestCase):
    """How the manifest and the files named are read: the same without
    /proc, under a file size limit, and from endless input."""

    def setUp(self):
        super().setUp()
        self.top = self.make_dir()
        self.tree = os.path.join(self.top, "tree")
        make_tree(self.tree, {"a": b"alpha\n", "sub/b": b"beta"})
        self.run_payload(self.tree)
        self.kept = os.path.join(self.top, "m.json")
        os.rename(os.path.join(self.tree, "payload.json"), self.kept)
        with open(self.kept, "rb") as f:
            self.text = f.read()

    def run_with_stdin(self, argv, cwd, stdin, wrap=()):
        """argv run with stdin: bytes through a pipe, or a file name opened
        and read 3 bytes into, as a shell that read part of it leaves it."""
        argv = list(wrap) + argv
        if not isinstance(stdin, str):
            return self.run_binary(argv, cwd, stdin=stdin)
        with open(stdin, "rb") as f:
            f.seek(3)
            process = subprocess.run(argv, cwd=cwd, stdin=f,
                                     capture_output=True, timeout=RUN_TIMEOUT)
        return fixtures.Run(process.returncode, process.stdout,
                            process.stderr)

    def test_without_proc(self):
        """With /proc unmounted in a mount namespace of the test's own,
        every way of naming the manifest or a file to hash gives what it
        gives with /proc."""
        if os.geteuid() != 0 or shutil.which("unshare") is None:
            self.skipTest("needs root and unshare")
        no_proc = ["unshare", "-m", "sh", "-c",
                   'umount -l /proc && exec "$@"', "sh"]
        probe = self.run_binary(no_proc + self.verify_argv(["--version"]),
                                self.top)
        if probe.status != 0:
            # A sanitizer's runtime or the emulator reads /proc itself.
            self.skipTest("the binary cannot start without /proc: %r" %
                          probe.stderr[-200:])
        hello = ref.encode_root_hash(ref.tree_hash(b"alpha\n")).encode()
        clean = summary(2)
        rows = [
            ("-m - from a file", ["-m", "-", "tree"], self.kept, clean, 0),
            ("-m - from a pipe", ["-m", "-", "tree"], self.text, clean, 0),
            ("-m with a parent step", ["-m", "../m.json", "."], None, clean,
             0),
            ("--hash with a parent step", ["--hash", "sub/../a"], None,
             hello + b"  sub/../a\n", 0),
            ("--hash - from a file", ["--hash", "-"],
             os.path.join(self.tree, "a"), hello + b"  -\n", 0),
            ("--hash - from a pipe", ["--hash", "-"], b"alpha\n",
             hello + b"  -\n", 0),
            ("-m naming a directory", ["-m", "../tree", "."], None, b"", 2),
            ("-m naming a FIFO", ["-m", "../fifo", "."], None, clean, 0),
        ]
        fifo = os.path.join(self.top, "fifo")
        os.mkfifo(fifo)
        for label, args, stdin, stdout, status in rows:
            with self.subTest(label):
                cwd = self.tree if args[-1] == "." else self.top
                if args[0] == "--hash":
                    cwd = self.tree
                argv = self.verify_argv(args)
                with feeding(fifo, self.text):
                    with_proc = self.run_with_stdin(argv, cwd, stdin)
                with feeding(fifo, self.text):
                    without = self.run_with_stdin(argv, cwd, stdin, no_proc)
                self.assertEqual(with_proc.stdout, stdout)
                self.assertEqual(with_proc.status, status)
                self.assertEqual(
                    (without.status, without.stdout, without.stderr),
                    (with_proc.status, with_proc.stdout, with_proc.stderr))

    def test_manifest_from_a_pipe_or_device(self):
        """A FIFO or character device named as the manifest is read as
        standard input is, as it comes; a directory stays refused."""
        fifo = os.path.join(self.top, "fifo")
        os.mkfifo(fifo)
        clean = summary(2)
        substitution = ["bash", "-c", 'exec "$@" -m <(cat m.json) tree',
                        "bash"]
        rows = [("/dev/stdin, a pipe", ["-m", "/dev/stdin", "tree"],
                 self.text, [], clean, b"", 0),
                ("/dev/stdin, a file", ["-m", "/dev/stdin", "tree"],
                 self.kept, [], clean, b"", 0),
                ("a process substitution", [], None, substitution, clean, b"",
                 0),
                ("a named FIFO", ["-m", "fifo", "tree"], None, [], clean,
                 b"", 0),
                ("a character device", ["-m", "/dev/null", "tree"], None, [],
                 b"", b"payload-verify: /dev/null: not valid JSON at line 1, "
                 b"column 1: syntax error while parsing value - unexpected "
                 b"end of input; expected '[', '{', or a literal\n", 2),
                ("a stream needs a signature named with a key",
                 ["-m", "/dev/stdin", "-k", "key.pub", "tree"], self.text,
                 [], b"", b"payload-verify: /dev/stdin: a manifest read from "
                 b"a pipe or device needs --signature with --key\n", 2),
                ("a directory", ["-m", "tree/sub", "tree"], None, [], b"",
                 b"payload-verify: tree/sub: cannot open: not a regular "
                 b"file\n", 2)]
        for label, args, stdin, wrap, stdout, stderr, status in rows:
            with self.subTest(label):
                with feeding(fifo, self.text):
                    run = self.run_with_stdin(self.verify_argv(args),
                                              self.top, stdin, wrap)
                self.assertEqual((run.stdout, run.stderr, run.status),
                                 (stdout, stderr, status))
        with self.subTest("a FIFO in the tree"):
            # The manifest is no file of the tree, FIFO or not.
            inside = os.path.join(self.tree, "m.fifo")
            os.mkfifo(inside)
            with feeding(inside, self.text):
                run = self.run_verify(["-m", "tree/m.fifo", "tree"], self.top)
            self.assert_verify(run, clean, 0)

    def test_file_size_limit(self):
        """A manifest from a pipe is no file of ours: a file size limit far
        below its size does not stop the check."""
        make_tree(self.tree, {"f%04d" % i: b"%d" % i for i in range(2000)})
        self.run_payload(self.tree)
        with open(os.path.join(self.tree, "payload.json"), "rb") as f:
            text = f.read()
        self.assertGreater(len(text), 128 << 10)
        os.remove(os.path.join(self.tree, "payload.json"))
        limit = 64 << 10

        def limited():
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

        run = self.run_binary(self.verify_argv(["-m", "-", "tree"]),
                              self.top, stdin=text, preexec_fn=limited)
        self.assert_verify(run, summary(2002), 0)

    def test_endless_input(self):
        """Endless input that cannot be a manifest is refused after the
        bytes that show it, with one line and status 2: little of it is
        read and none of it held; endless whitespace, once it passes its
        bound."""
        wrapper, report = [], None
        if not EMULATOR and os.access(TIME_BINARY, os.X_OK):
            report = os.path.join(self.make_dir(), "time.txt")
            wrapper = [TIME_BINARY, "-f", "%M", "-o", report]
        rows = [("yes", b"y\n" * 2048, "-: not valid JSON at line 1, column "
                 "1: syntax error while parsing value - invalid literal; "
                 "last read: 'y'", 16 << 20),
                ("zero bytes", b"\0" * 4096, "-: not valid JSON: a NUL byte "
                 "at offset 0", 16 << 20),
                ("blank lines", b"\n" * 4096, "-: holds more than 1048576 "
                 "bytes of whitespace between two values", 16 << 20)]
        for label, chunk, message, most in rows:
            with self.subTest(label):
                run, written = endless_input(
                    self.verify_argv(["-m", "-", "tree"], wrapper), self.top,
                    chunk)
                self.assertIsNotNone(run, "no end within the deadline")
                self.assert_refused(run, message)
                self.assertLess(written, most, "bytes read")
                if report:
                    with open(report) as f:
                        kib = int(f.read().split()[-1])
                    self.assertLess(kib, 64 * 1024,
                                    "peak resident set size in KiB")


class HashInputTest(VerifyTestCase):
    """--hash -: standard input hashed as sha256sum reads it, whatever it
    is, a stream as it comes and never held whole."""

    EMPTY = ref.encode_root_hash(ref.tree_hash(b"")).encode()

    def run_hash(self, args, stdin, cwd, wrapper=()):
        """--hash with stdin: bytes through a pipe, or a file name opened."""
        argv = self.verify_argv(["--hash"] + args, wrapper)
        if not isinstance(stdin, str):
            return self.run_binary(argv, cwd, stdin=stdin)
        with open(stdin, "rb") as f:
            process = subprocess.run(argv, cwd=cwd, stdin=f,
                                     capture_output=True, timeout=RUN_TIMEOUT)
        return fixtures.Run(process.returncode, process.stdout,
                            process.stderr)

    def test_sizes(self):
        """A pipe gives the root hash that the same bytes in a file give,
        and the Python reference's, on both sides of a block and of a
        group of blocks."""
        directory = self.make_dir()
        for size in (0, 1, 4096, 4097, 128 * 4096 + 1):
            with self.subTest(size=size):
                data = pseudo_random(size, size)
                make_tree(directory, {"f": data})
                expected = ref.encode_root_hash(ref.tree_hash(data)).encode()
                self.assert_verify(self.run_hash(["f"], None, directory),
                                   expected + b"  f\n", 0)
                self.assert_verify(self.run_hash(["-"], data, directory),
                                   expected + b"  -\n", 0)

    def test_among_other_files(self):
        """- among other FILEs; named twice, a stream is read in turn, so
        the second reading finds its end at once (as sha256sum finds it),
        and a file from its start each time."""
        directory = self.make_dir()
        make_tree(directory, {"a": b"a", "b": pseudo_random(9000, 1)})
        data = pseudo_random(130 * 4096, 2)
        a, b, d = (ref.encode_root_hash(ref.tree_hash(x)).encode()
                   for x in (b"a", pseudo_random(9000, 1), data))
        rows = [("one of three", ["a", "-", "b"], data,
                 a + b"  a\n" + d + b"  -\n" + b + b"  b\n"),
                ("a pipe twice", ["-", "a", "-"], data,
                 d + b"  -\n" + a + b"  a\n" + self.EMPTY + b"  -\n"),
                ("a file twice", ["-", "-"], os.path.join(directory, "b"),
                 b + b"  -\n" + b + b"  -\n")]
        for label, args, stdin, expected in rows:
            with self.subTest(label):
                self.assert_verify(self.run_hash(args, stdin, directory),
                                   expected, 0)

    def test_directory(self):
        directory = self.make_dir()
        fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
        try:
            process = subprocess.run(self.verify_argv(["--hash", "-"]),
                                     stdin=fd, capture_output=True,
                                     timeout=RUN_TIMEOUT)
        finally:
            os.close(fd)
        self.assertEqual((process.returncode, process.stdout, process.stderr),
                         (1, b"", b"payload-verify: -: Is a directory\n"))

    def test_terminal(self):
        """A terminal is read like any input, up to the end of input typed
        at the start of a line."""
        master, slave = pty.openpty()
        try:
            process = subprocess.Popen(self.verify_argv(["--hash", "-"]),
                                       stdin=slave, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE)
            os.close(slave)
            slave = None
            # Two lines, then the end-of-file character (Ctrl-D).
            os.write(master, b"hello\nworld\n\x04")
            out, err = process.communicate(timeout=RUN_TIMEOUT)
        finally:
            if slave is not None:
                os.close(slave)
            os.close(master)
        expected = ref.encode_root_hash(ref.tree_hash(b"hello\nworld\n"))
        self.assertEqual((process.returncode, out, err),
                         (0, expected.encode() + b"  -\n", b""))

    def test_long_stream_in_bounded_memory(self):
        """5 GiB through a pipe (64 MiB under an emulator) give the Python
        reference's root hash of the same bytes, in no more memory than
        a small input takes."""
        size = (64 << 20) + 123 if EMULATOR else 5 * GIB + 123
        # A period that is no multiple of a block: every block differs from
        # its neighbours.
        unit = pseudo_random((1 << 20) + 7, 3)

        def chunks():
            left = size
            while left > 0:
                piece = unit if left >= len(unit) else unit[:left]
                left -= len(piece)
                yield piece

        class Pattern:
            def __init__(self):
                self.pieces = chunks()

            def read(self, _):
                return next(self.pieces, b"")

        expected = ref.encode_root_hash(ref.tree_hash_stream(Pattern()))
        wrapper, report = [], None
        if not EMULATOR and os.access(TIME_BINARY, os.X_OK):
            report = os.path.join(self.make_dir(), "time.txt")
            wrapper = [TIME_BINARY, "-f", "%M", "-o", report]
        read_end, write_end = os.pipe()

        def feed():
            with open(write_end, "wb") as f:
                try:
                    for piece in chunks():
                        f.write(piece)
                except BrokenPipeError:
                    pass

        writer = threading.Thread(target=feed)
        writer.start()
        try:
            process = subprocess.run(
                self.verify_argv(["--hash", "-"], wrapper), stdin=read_end,
                capture_output=True, timeout=RUN_TIMEOUT)
        finally:
            os.close(read_end)
            writer.join()
        self.assertEqual((process.returncode, process.stdout, process.stderr),
                         (0, expected.encode() + b"  -\n", b""))
        if report:
            with open(report) as f:
                kib = int(f.read().split()[-1])
            self.assertLess(kib, 64 * 1024, "peak resident set size in KiB")


class LiveOutputTest(VerifyTestCase):
    """What a user sees while a long check runs."""

    def sparse_tree(self, size):
        """a.txt, changed since the manifest, then a large sparse file
        listed last, with a manifest the reference wrote without reading
        the sparse file (its hash does not matter here)."""
        directory = self.make_dir()
        make_tree(directory, {"a.txt": b"changed"})
        sparse_file(os.path.join(directory, "zz.big"), b"", size)
        hash_text = "A" * 43
        text = ref.manifest_text([
            ("a.txt", ref.tree_hash(b"first")),
            ("zz.big", base64.urlsafe_b64decode(hash_text + "="))])
        make_tree(directory, {"payload.json": text})
        # Newer than any time of the tree's: its files were not written
        # since.
        later = time.time_ns() + 3600 * 10**9
        os.utime(os.path.join(directory, "payload.json"), ns=(later, later))
        return directory

    def test_failed_line_comes_while_still_running(self):
        directory = self.sparse_tree(64 * GIB)
        process = subprocess.Popen(self.verify_argv(["-j", "2"]),
                                   cwd=directory, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE,
                                   start_new_session=True)
        try:
            ready, _, _ = select.select([process.stdout], [], [], 60)
            self.assertTrue(ready, "no line within 60 s")
            # The manifest was made after the tree, as after damage.
            self.assertEqual(process.stdout.readline(),
                             b"FAILED a.txt\tnot written since the manifest\n")
            self.assertIsNone(process.poll(), "the run was already over")
        finally:
            os.killpg(process.pid, 9)
            process.communicate()

    def run_on_terminal(self, args, directory, columns=None):
        """Runs payload-verify with standard error on a pseudo-terminal
        (columns wide, if given); returns the status, standard output and
        all that reached the terminal."""
        controller, terminal = pty.openpty()
        if columns is not None:
            fcntl.ioctl(terminal, termios.TIOCSWINSZ,
                        struct.pack("HHHH", 24, columns, 0, 0))
        process = subprocess.Popen(self.verify_argv(args), cwd=directory,
                                   stdout=subprocess.PIPE, stderr=terminal,
                                   stdin=subprocess.DEVNULL)
        os.close(terminal)
        screen = read_terminal(controller)
        stdout = process.communicate(timeout=RUN_TIMEOUT)[0]
        os.close(controller)
        return process.returncode, stdout, screen

    def test_signal_erases_the_line(self):
        """SIGINT or SIGTERM while the line is drawn: the line is erased,
        and the process ends by that signal."""
        directory = self.sparse_tree(64 * GIB)
        for number in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=number.name):
                controller, terminal = pty.openpty()
                process = subprocess.Popen(
                    self.verify_argv(["-j", "1"]), cwd=directory,
                    stdout=subprocess.DEVNULL, stderr=terminal,
                    stdin=subprocess.DEVNULL)
                os.close(terminal)
                try:
                    screen = read_terminal(controller, until=b" files, ",
                                           timeout=60)
                    self.assertIn(b" files, ", screen, "no line drawn")
                    process.send_signal(number)
                    screen += read_terminal(controller)
                    process.wait(timeout=RUN_TIMEOUT)
                finally:
                    if process.poll() is None:
                        process.kill()
                        process.wait()
                    os.close(controller)
                self.assertEqual(process.returncode, -number)
                # A drawing ends in "\x1b[K" too, after its text.
                self.assertTrue(screen.endswith(b"\r\x1b[K"), screen[-200:])

    def test_progress_counts_what_the_summary_counts(self):
        """The files of the progress line are the listed files checked, of
        those the summary counts, not the unlisted, skipped and own files
        the check reads or tries as well."""
        if EMULATOR:
            self.skipTest("too slow under an emulator")
        directory = self.sparse_tree(GIB)
        make_tree(directory, {"u1": b"1", "u2": b"2", "fifo": FIFO})
        shutil.copy2(os.path.join(directory, "payload.json"),
                     os.path.join(directory, "copy.json"))
        status, stdout, screen = self.run_on_terminal(
            ["-j", "1", "-m", "copy.json"], directory)
        self.assertEqual(status, 1)
        self.assertTrue(stdout.endswith(
            b"UNLISTED u1\nUNLISTED u2\nSKIPPED fifo\tnot a regular file\n" +
            summary(2, failed=2, unlisted=2, skipped=1, not_written=2)),
            stdout)
        counts = re.findall(rb"\r(\d+)/(\d+) files, ", screen)
        self.assertTrue(counts, screen[-200:])
        self.assertEqual({total for _, total in counts}, {b"2"})
        self.assertLessEqual(max(int(done) for done, _ in counts), 2)

    def test_progress_on_a_terminal_only(self):
        if EMULATOR:
            self.skipTest("too slow under an emulator")
        directory = self.sparse_tree(GIB)
        status, stdout, screen = self.run_on_terminal(["-j", "1"], directory)
        self.assertEqual(status, 1)
        self.assertTrue(stdout.startswith(
            b"FAILED a.txt\tnot written since the manifest\n"
            b"FAILED zz.big\tnot written since the manifest\n"), stdout)
        self.assertRegex(screen, rb"\r\d+/2 files, [\d.]+ [KMG]?i?B of "
                         rb"1\.0 GiB, [\d.]+ [KMG]?i?B/s")
        # Each drawing is erased, the last one too: nothing stays.
        self.assertTrue(screen.endswith(b"\r\x1b[K"), screen[-200:])
        self.assertNotIn(b"\n", screen)
        with self.subTest("not in a pipe"):
            run = self.run_verify(["-j", "1"], directory)
            self.assertEqual((run.status, run.stderr), (1, b""))
        with self.subTest("--no-progress"):
            status, _, screen = self.run_on_terminal(
                ["-j", "1", "--no-progress"], directory)
            self.assertEqual((status, screen), (1, b""))
        for columns in (1, 2, 30):
            with self.subTest(columns=columns):
                status, _, screen = self.run_on_terminal(["-j", "1"],
                                                         directory, columns)
                self.assertEqual(status, 1)
                drawn = [d for d in screen.replace(b"\x1b[K", b"")
                         .split(b"\r") if d]
                # The last column stays free, so nothing fits in one.
                self.assertEqual([d for d in drawn if len(d) >= columns], [])
                if columns == 30:
                    self.assertTrue(drawn)
        with self.subTest("--progress into a pipe"):
            run = self.run_verify(["-j", "1", "--progress"], directory)
            self.assertIn(b" files, ", run.stderr)



def subset_part(path, parts):
    """The part of path (bytes) as the man page defines it: 1 plus the
    first 8 bytes of its SHA-256 digest, big-endian, modulo parts."""
    digest = hashlib.sha256(path).digest()
    return int.from_bytes(digest[:8], "big") % parts + 1


def part_summary(part, parts, checked, **counts):
    return b"part %d of %d: " % (part, parts) + summary(checked, **counts)


class SubsetTest(VerifyTestCase):
    """--subset=K/N: the listed files of part K of N are read and checked,
    the whole tree's gone, moved and unlisted files reported in each."""

    NAMES = ["a.txt", "b.txt", "doc/readme", "doc/x/y/z", "src/main.c",
             "src/util.c", "caf\u00e9", "sp ace", "deep/1/2/3/4/f"] + [
                 "many/f%02d" % i for i in range(30)]

    def listed_tree(self, names):
        top = self.make_dir()
        make_tree(top, {n: n.encode() for n in names})
        self.run_payload(top)
        return top

    def failed_by_part(self, top, parts, extra=(), excluded=0):
        """Runs every part of parts on top, whose listed files all differ
        from the manifest: each part's checked files are its FAILED ones.
        Returns {path: part}."""
        found = {}
        for part in range(1, parts + 1):
            run = self.run_verify(["--subset=%d/%d" % (part, parts)] +
                                  list(extra), top)
            lines = run.stdout.splitlines()
            failed = [line[len(b"FAILED "):].split(b"\t")[0]
                      for line in lines if line.startswith(b"FAILED ")]
            tail = b", %d excluded" % excluded if excluded else b""
            self.assertEqual(lines[-1] + b"\n",
                             part_summary(part, parts, len(failed),
                                          failed=len(failed))[:-1] +
                             tail + b"\n")
            self.assertEqual((run.stderr, run.status),
                             (b"", 1 if failed else 0))
            for path in failed:
                self.assertNotIn(path, found)
                found[path] = part
        return found

    def test_parts_check_every_listed_file_once(self):
        top = self.listed_tree(self.NAMES)
        listed = sorted(n.encode() for n in self.NAMES)
        for name in self.NAMES:
            with open(os.path.join(top, name), "ab") as f:
                f.write(b"+")
        for parts in (1, 2, 7):
            with self.subTest(parts=parts):
                found = self.failed_by_part(top, parts)
                self.assertEqual(sorted(found), listed)
                self.assertEqual(found, {p: subset_part(p, parts)
                                         for p in listed})
                if parts == 7:
                    self.assertGreater(len(set(found.values())), 1)

    def test_parts_stay_put(self):
        """Files added and removed move no other file to another part."""
        before = self.NAMES
        after = [n for n in self.NAMES if not n.startswith("many/f0")] + [
            "many/g%02d" % i for i in range(20)] + ["new/a.txt"]
        parts_of = []
        for names in (before, after):
            top = self.listed_tree(names)
            for name in names:
                with open(os.path.join(top, name), "ab") as f:
                    f.write(b"+")
            parts_of.append(self.failed_by_part(top, 7))
        kept = set(parts_of[0]) & set(parts_of[1])
        self.assertGreater(len(kept), 20)
        self.assertEqual({p: parts_of[0][p] for p in kept},
                         {p: parts_of[1][p] for p in kept})

    def test_whole_tree_lines_in_every_part(self):
        """Gone, moved, unlisted and skipped files come in every part's run
        as in a check of the whole tree, and only the part's listed files
        and the unlisted ones are read."""
        names = self.NAMES + ["gone", "old/moved"]
        top = self.listed_tree(names)
        os.remove(os.path.join(top, "gone"))
        os.makedirs(os.path.join(top, "new"))
        os.rename(os.path.join(top, "old/moved"),
                  os.path.join(top, "new/moved"))
        make_tree(top, {"unlisted": b"unlisted", "fifo": FIFO})
        whole = self.run_verify([], top)
        self.assertEqual(whole.stdout,
                         b"MISSING gone\tgone\nMOVED old/moved\tnew/moved\n"
                         b"UNLISTED unlisted\nSKIPPED fifo\tnot a regular file\n" +
                         summary(len(names), missing=1, moved=1, unlisted=1,
                                 skipped=1))
        lines = whole.stdout.splitlines(keepends=True)[:-1]
        unlisted = [b"new/moved", b"unlisted", b"fifo"]
        root = os.fsencode(top)
        strace = shutil.which("strace") is not None and not EMULATOR
        for part in range(1, 8):
            with self.subTest(part=part):
                log = os.path.join(self.make_dir(), "strace.log")
                run = self.run_verify(
                    ["--subset=%d/7" % part], top,
                    self.strace_wrapper(log, "openat") if strace else ())
                mine = [n.encode() for n in names
                        if subset_part(n.encode(), 7) == part]
                self.assert_verify(
                    run, b"".join(lines) +
                    part_summary(part, 7, len(mine), missing=1, moved=1,
                                 unlisted=1, skipped=1), 1)
                if not strace:
                    continue
                # strace shows the bytes of other names in octal.
                traced = [re.sub(rb"\\([0-7]{3})",
                                 lambda m: bytes([int(m.group(1), 8)]), p)
                          for p in self.traced(log)]
                opened = {p[len(root) + 1:] for p in traced
                          if p.startswith(root + b"/") and
                          not os.path.isdir(p)}
                opened.discard(b"payload.json")
                there = set(mine) - {b"gone", b"old/moved"}
                self.assertEqual(opened - set(unlisted) - there, set(),
                                 "files of other parts read")
                self.assertEqual(there - opened, set())
                self.assertEqual(set(unlisted) - opened, set())

    def test_with_paths_exclusions_keys_and_json(self):
        names = self.NAMES + ["doc/a.tmp", "src/b.tmp"]
        top = self.listed_tree(names)
        for name in names:
            with open(os.path.join(top, name), "ab") as f:
                f.write(b"+")
        selected = [n.encode() for n in names
                    if n.startswith(("doc/", "src/")) and
                    not n.endswith(".tmp")]
        found = self.failed_by_part(top, 3, [".", "doc", "src",
                                             "--exclude=*.tmp"], excluded=2)
        self.assertEqual(found, {p: subset_part(p, 3) for p in selected})
        # Summaries of the excluded counts alike in every part.
        run = self.run_verify(["--subset=2/3", "--json", "--exclude=*.tmp"],
                              top)
        mine = [n for n in names if subset_part(n.encode(), 3) == 2 and
                not n.endswith(".tmp")]
        self.assertEqual(json.loads(run.stdout.splitlines()[-1]),
                         {"kind": "summary", "part": 2, "parts": 3,
                          "checked": len(mine), "failed": len(mine),
                          "not_written_since_manifest": 0,
                          "missing": 0, "moved": 0, "unlisted": 0,
                          "skipped": 0, "excluded": 2})
        with self.subTest("a part with no listed file"):
            one = self.listed_tree(["only"])
            empty = next(k for k in range(1, 8)
                         if subset_part(b"only", 7) != k)
            self.assert_verify(self.run_verify(["--subset=%d/7" % empty], one),
                               part_summary(empty, 7, 0), 0)
        with self.subTest("a signed manifest"):
            if shutil.which("openssl") is None:
                self.skipTest("openssl is missing")
            one = self.listed_tree(["only"])
            key = os.path.join(self.make_dir(), "key.pem")
            pub = key + ".pub"
            openssl("genpkey", "-algorithm", "ed25519", "-out", key)
            openssl("pkey", "-in", key, "-pubout", "-out", pub)
            openssl("pkeyutl", "-sign", "-inkey", key, "-rawin", "-in",
                    os.path.join(one, "payload.json"), "-out",
                    os.path.join(one, "payload.json.sig"))
            part = subset_part(b"only", 2)
            run = self.run_verify(["-k", pub, "--subset=%d/2" % part], one)
            self.assert_verify(run, part_summary(part, 2, 1)[:-1] +
                               b"; signature matches the key in " +
                               os.fsencode(pub) + b"\n", 0)


class ClosedStandardStreamsTest(VerifyTestCase):
    """Started with standard streams closed, payload-verify reports as an
    ordinary run does, and nothing it opens takes the number of a standard
    stream (the tree would be read as standard input, a file it reads be
    written to as standard error)."""

    def test_closed_streams(self):
        directory = self.make_dir()
        make_tree(directory, {"a": b"hello\n", "sub/b": b"b",
                              "dangling": Link("nowhere")})
        self.run_payload(directory)
        clean = self.expected_clean(directory)
        cases = [
            # (closed, arguments, stdout, stderr, status)
            ("<&- 2>&-", [], clean, None, 0),
            ("<&- >&-", ["--hash", "a"], b"",
             b"payload-verify: write error: Bad file descriptor\n", 2),
            ("<&-", [], clean, b"", 0),
            ("<&-", ["-m", "-"], b"",
             b"payload-verify: -: read error: Bad file descriptor\n", 2),
        ]
        for closed, args, stdout, stderr, status in cases:
            with self.subTest(closed=closed, args=args):
                log = os.path.join(self.make_dir(), "strace.log")
                wrapper = ["sh", "-c", 'exec "$@" %s' % closed, "sh"]
                if not EMULATOR and shutil.which("strace"):
                    wrapper += self.strace_wrapper(log, "openat,open")
                run = self.run_verify(args, directory, wrapper=wrapper)
                if stderr is not None:
                    self.assertEqual(run.stderr, stderr)
                if stdout is not None:
                    self.assertEqual(run.stdout, stdout)
                self.assertEqual(run.status, status)
                if os.path.exists(log):
                    self.assert_no_standard_numbers(log)

    def assert_no_standard_numbers(self, log):
        with open(log, "rb") as f:
            for line in f:
                m = re.search(rb'open(?:at)?\(.*?"([^"]*)".*= (\d+)', line)
                # Before main, the loader and a sanitizer runtime open and
                # close files of their own.
                if (m and int(m.group(2)) <= 2 and
                        m.group(1) != b"/dev/null" and
                        not m.group(1).startswith(LOADER + SYSTEM_PREFIXES)):
                    self.fail("opened as a standard stream: %r" % line)


def openssl(*args, stdin=None):
    subprocess.run(["openssl"] + list(args), input=stdin, check=True,
                   capture_output=True, timeout=RUN_TIMEOUT)


def signed_summary(checked, key, **counts):
    return summary(checked, **counts)[:-1] + \
        b"; signature matches the key in " + key + b"\n"


ED25519 = ["-algorithm", "ed25519"]


def make_key_pairs(directory, algorithms):
    """NAME.pem and NAME.pub in directory for each (NAME, genpkey
    arguments), made by the openssl command."""
    for name, algorithm in algorithms:
        pem = os.path.join(directory, name + ".pem")
        openssl("genpkey", *algorithm, "-out", pem)
        openssl("pkey", "-in", pem, "-pubout", "-out",
                os.path.join(directory, name + ".pub"))


class SignatureTest(VerifyTestCase):
    """Manifests signed with Ed25519 keys, keys and signatures made by the
    openssl command: a signature that does not hold, or any key or
    signature that cannot be used, is refused before the tree is looked
    at."""

    @classmethod
    def setUpClass(cls):
        if shutil.which("openssl") is None:
            raise unittest.SkipTest("the openssl command is missing")
        cls.keys = os.path.realpath(tempfile.mkdtemp(prefix="payload-keys-"))
        cls.addClassCleanup(fixtures.remove_tree, cls.keys)
        make_key_pairs(cls.keys, [
            ("key", ED25519), ("other", ED25519),
            ("rsa", ["-algorithm", "rsa", "-pkeyopt",
                     "rsa_keygen_bits:1024"]),
            ("ec", ["-algorithm", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256"])])

    def setUp(self):
        super().setUp()
        self.top = self.make_dir()
        for name in os.listdir(self.keys):
            shutil.copy(os.path.join(self.keys, name), self.top)
        self.tree = os.path.join(self.top, "tree")
        make_tree(self.tree, {"a": b"alpha\n", "sub/b": b"beta"})
        self.run_payload(self.tree)
        self.manifest = os.path.join(self.tree, "payload.json")
        self.sign(self.manifest)

    def sign(self, path, key="key.pem", out=None):
        openssl("pkeyutl", "-sign", "-inkey", os.path.join(self.top, key),
                "-rawin", "-in", path, "-out", out or path + ".sig")

    def write(self, name, data):
        path = os.path.join(self.top, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def read(self, path):
        with open(os.path.join(self.top, path), "rb") as f:
            return f.read()

    def test_manifest_rewritten_in_a_signed_tree(self):
        """payload run again where a signature lies lists it, under every
        name; signed again, the check passes, with the key or without it,
        since that entry can only record an older signature."""
        os.symlink("payload.json.sig", os.path.join(self.tree, "alias.sig"))
        self.run_payload(self.tree)
        with open(self.manifest, "rb") as f:
            listed = [e["path"] for e in json.load(f)["files"]]
        self.assertEqual(listed, ["a", "alias.sig", "payload.json.sig",
                                  "sub/b"])
        self.sign(self.manifest)
        self.assert_verify(self.run_verify(["-k", "key.pub", "tree"],
                                           self.top),
                           signed_summary(4, b"key.pub"), 0)
        self.assert_verify(self.run_verify(["tree"], self.top), summary(4),
                           0)
        # Another file with the same bytes is no signature.
        shutil.copy(self.manifest + ".sig",
                    os.path.join(self.tree, "copy.sig"))
        self.assert_verify(self.run_verify(["-k", "key.pub", "tree"],
                                           self.top),
                           b"UNLISTED copy.sig\n" +
                           signed_summary(4, b"key.pub", unlisted=1), 0)

    def test_unchecked_signature_is_no_file(self):
        """Without a key, the signature a check with the key would read
        (the manifest's name with .sig added) is neither checked nor
        unlisted; a copy of it is a file; none there is no error."""
        self.assert_verify(self.run_verify(["--strict", "tree"], self.top),
                           summary(2), 0)
        kept = os.path.join(self.tree, "sub", "kept.json")
        os.rename(self.manifest, kept)
        self.sign(kept)
        lines = b"UNLISTED payload.json.sig\n"
        self.assert_verify(
            self.run_verify(["--strict", "-m", kept, "tree"], self.top),
            lines + summary(2, unlisted=1), 1)
        run = self.run_verify(["--json", "-m", kept, "tree"], self.top)
        self.assertEqual([json.loads(line)["kind"]
                          for line in run.stdout.splitlines()],
                         ["unlisted", "summary"])
        os.rename(kept, self.manifest)
        os.rename(self.manifest + ".sig", os.path.join(self.tree, "x.sig"))
        with self.subTest("no signature, and a copy"):
            self.assert_verify(self.run_verify(["tree"], self.top),
                               b"UNLISTED sub/kept.json.sig\nUNLISTED x.sig\n"
                               + summary(2, unlisted=2), 0)

    def test_good_signature(self):
        """The check of an unsigned manifest, and the key that matched in
        the summary; the signature beside the manifest is no unlisted
        file."""
        # The recipe's own check agrees.
        openssl("pkeyutl", "-verify", "-pubin", "-inkey",
                os.path.join(self.top, "key.pub"), "-rawin", "-in",
                self.manifest, "-sigfile", self.manifest + ".sig")
        clean = signed_summary(2, b"key.pub")
        self.assert_verify(self.run_verify(["-k", "key.pub", "tree"],
                                           self.top), clean, 0)
        self.assert_verify(self.run_verify(["--strict", "--key=key.pub",
                                            "tree"], self.top), clean, 0)
        with self.subTest("the second of two keys matches"):
            self.assert_verify(
                self.run_verify(["-k", "other.pub", "-k", "key.pub", "tree"],
                                self.top), clean, 0)
        with self.subTest("signature named, from inside DIR"):
            shutil.move(self.manifest + ".sig",
                        os.path.join(self.top, "kept.sig"))
            self.assert_verify(
                self.run_verify(["-k", "../key.pub", "--signature",
                                 "../kept.sig"], self.tree),
                signed_summary(2, b"../key.pub"), 0)
            shutil.move(os.path.join(self.top, "kept.sig"),
                        self.manifest + ".sig")
        make_tree(self.tree, {"sub/b": b"BETA", "new": b"n"})
        lines = b"FAILED sub/b" + WRITTEN + b"\nUNLISTED new\n"
        args = ["-k", "key.pub", "tree"]
        self.assert_verify(self.run_verify(args, self.top),
                           lines + signed_summary(2, b"key.pub", failed=1,
                                                  unlisted=1), 1)
        self.assert_verify(self.run_verify(["-q"] + args, self.top),
                           b"FAILED sub/b" + WRITTEN + b"\n", 1)
        self.assert_verify(self.run_verify(["--status"] + args, self.top),
                           b"", 1)
        run = self.run_verify(["--json"] + args, self.top)
        self.assertEqual((run.status, run.stderr), (1, b""))
        objects = [json.loads(line) for line in run.stdout.splitlines()]
        self.assertEqual(objects, [
            {"kind": "failed", "path": "sub/b",
             "expected": ref.encode_root_hash(ref.tree_hash(b"beta")),
             "actual": ref.encode_root_hash(ref.tree_hash(b"BETA")),
             "written_since_manifest": True},
            {"kind": "unlisted", "path": "new"},
            {"kind": "summary", "checked": 2, "failed": 1,
             "not_written_since_manifest": 0, "missing": 0,
             "moved": 0, "unlisted": 1, "skipped": 0,
             "signature_key": "key.pub"}])

    def test_refusals(self):
        """One line, status 2, nothing on standard output; the tree is not
        even listed (strace shows no directory read)."""
        text = self.read("tree/payload.json")
        signature = self.read("tree/payload.json.sig")
        self.assertEqual(len(signature), 64)
        # One byte of a root hash changed, as an attacker would.
        at = text.index(b'"root_hash":"') + 20
        changed = text[:at] + bytes([text[at] ^ 0x01]) + text[at + 1:]
        self.write("changed.json", changed)
        self.write("changed.json.sig", signature)
        flipped = signature[:10] + bytes([signature[10] ^ 0x80]) + \
            signature[11:]
        self.write("flipped.sig", flipped)
        self.write("short.sig", signature[:63])
        self.write("long.sig", signature + b"\0")
        self.write("empty.sig", b"")
        os.mkfifo(os.path.join(self.top, "fifo.sig"))
        os.symlink("/dev/zero", os.path.join(self.top, "zero.sig"))
        os.symlink("/dev/zero", os.path.join(self.top, "zero.pub"))
        self.write("lone.json", text)
        sparse_file(os.path.join(self.top, "big.json"), text, GIB + 1)
        self.write("text.pub", b"not a key\n")
        sig = b"tree/payload.json.sig"
        rows = [
            ("manifest changed after signing",
             ["-m", "changed.json", "tree"],
             "changed.json.sig: signature does not match the key in key.pub"),
            ("signature changed", ["--signature", "flipped.sig", "tree"],
             "flipped.sig: signature does not match the key in key.pub"),
            ("truncated signature", ["--signature", "short.sig", "tree"],
             "short.sig: 63 bytes, not 64: not an Ed25519 signature"),
            ("over-long signature", ["--signature", "long.sig", "tree"],
             "long.sig: 65 bytes, not 64: not an Ed25519 signature"),
            ("empty signature", ["--signature", "empty.sig", "tree"],
             "empty.sig: 0 bytes, not 64: not an Ed25519 signature"),
            ("signature a FIFO", ["--signature", "fifo.sig", "tree"],
             "fifo.sig: not a regular file"),
            ("signature a link to /dev/zero",
             ["--signature", "zero.sig", "tree"],
             "zero.sig: not a regular file"),
            ("no signature beside the manifest", ["-m", "lone.json", "tree"],
             "lone.json.sig: cannot open: No such file or directory"),
            ("manifest over 1 GiB", ["-m", "big.json", "tree"],
             "big.json: larger than 1073741824 bytes (1 GiB), the most a "
             "manifest may hold"),
            ("no signature given", ["--signature", "gone.sig", "tree"],
             "gone.sig: cannot open: No such file or directory"),
            ("wrong key", ["-k", "other.pub", "tree"],
             sig.decode() + ": signature does not match the key in "
             "other.pub"),
            ("two wrong keys", ["-k", "other.pub", "-k", "./other.pub",
                                "tree"],
             sig.decode() + ": signature matches none of the keys in "
             "other.pub, ./other.pub"),
            ("an RSA key", ["-k", "rsa.pub", "tree"],
             "rsa.pub: RSA key, not Ed25519"),
            ("an EC key", ["-k", "ec.pub", "tree"],
             "ec.pub: EC (prime256v1) key, not Ed25519"),
            ("a private key", ["-k", "key.pem", "tree"],
             "key.pem: a private key, not a public key (checking never "
             "needs a private key)"),
            ("a good key, then a private one",
             ["-k", "key.pub", "-k", "other.pem", "tree"],
             "other.pem: a private key, not a public key (checking never "
             "needs a private key)"),
            ("not a key", ["-k", "text.pub", "tree"],
             "text.pub: not a PEM public key"),
            ("key a link to /dev/zero", ["-k", "zero.pub", "tree"],
             "zero.pub: not a regular file"),
            ("no such key", ["-k", "gone.pub", "tree"],
             "gone.pub: cannot open: No such file or directory"),
        ]
        for label, args, message in rows:
            with self.subTest(label):
                if "-k" not in args:
                    args = ["-k", "key.pub"] + args
                wrapper, log = [], None
                if not EMULATOR and shutil.which("strace"):
                    log = os.path.join(self.make_dir(), "strace.log")
                    wrapper = self.strace_wrapper(log, "%file,getdents64")
                # A FIFO or a device read would never end: the deadline
                # catches a hang.
                run = self.run_verify(args, self.top, wrapper, timeout=60)
                self.assert_refused(run, message)
                if log:
                    with open(log, "rb") as f:
                        self.assertNotIn(b"getdents64(", f.read())
                    self.assertNotIn(os.fsencode(self.tree) + b"/./a",
                                     self.traced(log))
        for option in ("--json", "--status", "-q"):
            with self.subTest("wrong key", option=option):
                self.assert_refused(
                    self.run_verify([option, "-k", "other.pub", "tree"],
                                    self.top),
                    sig.decode() + ": signature does not match the key in "
                    "other.pub")

    def test_unreadable_key_or_signature(self):
        wrapper = self.need_drop_dac()
        locked_key = self.write("locked.pub", self.read("key.pub"))
        locked_sig = self.write("locked.sig", self.read(
            "tree/payload.json.sig"))
        os.chmod(locked_key, 0)
        os.chmod(locked_sig, 0)
        for label, args, message in (
                ("key", ["-k", "locked.pub"], "locked.pub"),
                ("signature", ["-k", "key.pub", "--signature", "locked.sig"],
                 "locked.sig")):
            with self.subTest(label):
                self.assert_refused(
                    self.run_verify(args + ["tree"], self.top, wrapper),
                    message + ": cannot open: Permission denied")

    def test_standard_input(self):
        """A manifest on standard input needs --signature; from a pipe it
        can only be read once, so what was checked is what is parsed."""
        text = self.read("tree/payload.json")
        args = ["-m", "-", "-k", "key.pub", "--signature",
                "tree/payload.json.sig", "tree"]
        self.assert_verify(self.run_binary(self.verify_argv(args), self.top,
                                           stdin=text),
                           signed_summary(2, b"key.pub"), 0)
        with open(os.path.join(self.top, "tree/payload.json"), "rb") as f:
            process = subprocess.run(self.verify_argv(args), cwd=self.top,
                                     stdin=f, capture_output=True,
                                     timeout=RUN_TIMEOUT)
        self.assert_verify(fixtures.Run(process.returncode, process.stdout,
                                        process.stderr),
                           signed_summary(2, b"key.pub"), 0)
        # Named as a file, standard input is read as it comes all the same.
        self.assert_verify(
            self.run_binary(self.verify_argv(["-m", "/dev/stdin"] + args[2:]),
                            self.top, stdin=text),
            signed_summary(2, b"key.pub"), 0)
        self.assert_refused(
            self.run_binary(self.verify_argv(args), self.top,
                            stdin=text.replace(b'"a"', b'"A"')),
            "tree/payload.json.sig: signature does not match the key in "
            "key.pub")
        # Endless input is refused before it is all read to be checked.
        run, written = endless_input(self.verify_argv(args), self.top,
                                     b"y\n" * 2048)
        self.assertIsNotNone(run, "no end within the deadline")
        self.assert_refused(run, "-: not valid JSON at line 1, column 1: "
                            "syntax error while parsing value - invalid "
                            "literal; last read: 'y'")
        self.assertLess(written, 16 << 20, "bytes read")
        run = self.run_binary(self.verify_argv(["-m", "-", "-k", "key.pub",
                                                "tree"]), self.top,
                              stdin=text)
        self.assertEqual(run.stdout, b"")
        self.assertEqual(run.stderr, b"payload-verify: a manifest from "
                         b"standard input needs --signature with --key\n" +
                         TRY_HELP)
        self.assertEqual(run.status, 2)

    def test_signed_manifest_with_a_nul_byte(self):
        """Bytes after a NUL would be signed but never parsed: refused as
        an unsigned manifest with one is."""
        with open(self.manifest, "ab") as f:
            f.write(b"\0junk")
        self.sign(self.manifest)
        self.assert_refused(
            self.run_verify(["-k", "key.pub", "tree"], self.top),
            "tree/payload.json: not valid JSON: a NUL byte at offset %d" %
            (os.path.getsize(self.manifest) - 5))

    def test_manifest_read_once(self):
        """The manifest is opened once, before the key and the signature,
        and the walk begins only after both were read."""
        log = os.path.join(self.make_dir(), "strace.log")
        run = self.run_verify(["-k", "key.pub", "tree"], self.top,
                              self.strace_wrapper(log, "%file,getdents64"))
        self.assert_verify(run, signed_summary(2, b"key.pub"), 0)
        with open(log, "rb") as f:
            calls = [line.split(b" ", 1)[1].lstrip() for line in
                     f.read().splitlines()
                     if b"(" in line and b" execve(" not in line]
        opened = [c for c in calls if b"payload.json" in c and
                  (c.startswith(b"open") or c.startswith(b"stat") or
                   c.startswith(b"newfstatat"))]
        manifest_opens = [c for c in opened if b'"payload.json"' in c and
                          c.startswith(b"open")]
        self.assertEqual(len(manifest_opens), 1, opened)

        def first(needle):
            return next(i for i, c in enumerate(calls) if needle in c)

        self.assertLess(calls.index(manifest_opens[0]),
                        first(b'"key.pub"'))
        self.assertLess(first(b'"key.pub"'),
                        first(b'"tree/payload.json.sig"'))
        self.assertLess(first(b'"tree/payload.json.sig"'),
                        first(b"getdents64("))

    def test_manifest_rewritten_after_reading(self):
        """The manifest is rewritten in place the moment it has been read
        to its end: the check still parses the bytes it verified, while a
        second run sees the new ones and refuses them."""
        if EMULATOR:
            self.skipTest("LD_PRELOAD would load into the emulator")
        if SHIM is None:
            self.skipTest("no --shim library given")
        text = self.read("tree/payload.json")
        # As long as the manifest, and it says the tree is clean once
        # sub/b changes.
        make_tree(self.tree, {"sub/b": b"BETA"})
        forged = ref.manifest_text([("a", ref.tree_hash(b"alpha\n")),
                                    ("sub/b", ref.tree_hash(b"BETA"))])
        self.assertEqual(len(forged), len(text))
        source = self.write("forged.json", forged)
        env = dict(os.environ, LD_PRELOAD=SHIM,
                   PAYLOAD_REWRITE_PATH=self.manifest,
                   PAYLOAD_REWRITE_FROM=source)
        asan = env.get("ASAN_OPTIONS", "")
        env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + \
            "verify_asan_link_order=0"
        run = self.run_verify(["-k", "key.pub", "tree"], self.top, env=env)
        self.assert_verify(run, b"FAILED sub/b" + WRITTEN + b"\n" +
                           signed_summary(2, b"key.pub", failed=1), 1)
        self.assertEqual(self.read("tree/payload.json"), forged)
        self.assert_refused(
            self.run_verify(["-k", "key.pub", "tree"], self.top),
            "tree/payload.json.sig: signature does not match the key in "
            "key.pub")

    def test_signature_replaced_after_reading(self):
        """Another file is renamed over the signature the moment it has
        been read: the file the check read is the signature, and the one
        its name holds now is a file of the tree like any other."""
        if EMULATOR:
            self.skipTest("LD_PRELOAD would load into the emulator")
        if SHIM is None:
            self.skipTest("no --shim library given")
        signature = self.manifest + ".sig"
        source = self.write("other.sig", b"x" * 64)
        env = dict(os.environ, LD_PRELOAD=SHIM,
                   PAYLOAD_REWRITE_PATH=signature,
                   PAYLOAD_REWRITE_FROM=source, PAYLOAD_REWRITE_RENAME="1")
        asan = env.get("ASAN_OPTIONS", "")
        env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + \
            "verify_asan_link_order=0"
        run = self.run_verify(["-k", "key.pub", "tree"], self.top, env=env)
        self.assertEqual(self.read("tree/payload.json.sig"), b"x" * 64)
        self.assert_verify(run, b"UNLISTED payload.json.sig\n" +
                           signed_summary(2, b"key.pub", unlisted=1), 0)


HASH = "WJG1tSLV3whtD_CxEPvZ0hu0_HFjrzTQgoai6Eb2vgM"


def entry(path, root_hash=HASH):
    return '{"path":%s,"root_hash":"%s"}' % (path, root_hash)


def manifest(*entries):
    return ('{"block_size":4096,"files":[%s],"format":"treehash",'
            '"hash_block_size":4096}' % ",".join(entries)).encode()


ROOT_HASH_REASON = ('files[0]: "root_hash" is not 43 characters of A-Z, a-z, '
                    '0-9, "-" and "_"')

HOSTILE_MANIFESTS = [
    ("not JSON", b"payload", 'not valid JSON at line 1, column 1: syntax '
     "error while parsing value - invalid literal; last read: 'p'"),
    ("cut short", manifest(entry('"a"'))[:40], "not valid JSON at line 1, "
     "column 41: syntax error while parsing object key - unexpected end of "
     "input; expected string literal"),
    ("trailing text", manifest() + b"]", "not valid JSON at line 1, column "
     "74: syntax error while parsing value - unexpected ']'; expected end of "
     "input"),
    ("not an object", b"[]", "the top level is not an object"),
    ("missing files", b'{"block_size":4096,"format":"treehash",'
     b'"hash_block_size":4096}', 'missing member "files"'),
    ("missing root_hash", manifest('{"path":"a"}'),
     'files[0]: missing member "root_hash"'),
    ("block_size 512", manifest().replace(b":4096,", b":512,", 1),
     '"block_size" is not 4096'),
    ("hash_block_size 8192", manifest().replace(b"4096}", b"8192}"),
     '"hash_block_size" is not 4096'),
    ("format sha256", manifest().replace(b"treehash", b"sha256"),
     '"format" is not "treehash"'),
    ("root_hash too short", manifest(entry('"a"', HASH[:-1])),
     ROOT_HASH_REASON),
    ("root_hash padded", manifest(entry('"a"', HASH + "=")),
     ROOT_HASH_REASON),
    ("root_hash with '+'", manifest(entry('"a"', "+" + HASH[1:])),
     ROOT_HASH_REASON),
    ("empty path", manifest(entry('""')), 'files[0]: path "" is empty'),
    ("absolute path", manifest(entry('"OUTSIDE/secret"')),
     'files[0]: path "OUTSIDE/secret" is absolute'),
    ("dot", manifest(entry('"."')), 'files[0]: path "." has a "." '
     "component"),
    ("dot inside", manifest(entry('"inner/./x"')),
     'files[0]: path "inner/./x" has a "." component'),
    ("parent step", manifest(entry('"../outside/secret"')),
     'files[0]: path "../outside/secret" has a ".." component'),
    ("parent step inside", manifest(entry('"inner/../../outside/secret"')),
     'files[0]: path "inner/../../outside/secret" has a ".." component'),
    ("NUL", manifest(entry('"inner\\u0000/../x"')),
     'files[0]: path "inner\\x00/../x" holds a NUL byte'),
    ("control bytes shown escaped", manifest(entry('"/\\u001b\\n\\u0085"')),
     'files[0]: path "/\\x1b\\x0a\\u0085" is absolute'),
    ("duplicate", manifest(entry('"a"'), entry('"b"'), entry('"a"')),
     'files[2]: path "a" is also files[0]'),
    ("raw NUL byte", manifest() + b"\0", "not valid JSON: a NUL byte at "
     "offset 73"),
    ("deep nesting", b'{"files":' + b"[" * (64 << 20),
     "files[0] is not an object"),
]


class HostileManifestTest(VerifyTestCase):
    """Manifests payload-verify must refuse: each gives one line and exit
    status 2 and opens nothing outside the tree, whatever paths it names.
    (The tree is hashed while the manifest is read, so files in it may be
    read before the refusal; the tree here has no links out of it.)"""

    def setUp(self):
        super().setUp()
        top = self.make_dir()
        self.outside = os.path.join(top, "outside")
        self.tree = os.path.join(top, "tree")
        make_tree(self.outside, {"secret": b"secret"})
        make_tree(self.tree, {"a": b"hello\n", "inner/x": b"x",
                              "inner/link": Link("../a")})

    def check(self, text_or_size, message, head=b""):
        manifest_path = os.path.join(self.tree, "payload.json")
        if isinstance(text_or_size, int):
            sparse_file(manifest_path, head, text_or_size)
        else:
            with open(manifest_path, "wb") as f:
                f.write(text_or_size.replace(
                    b"OUTSIDE", os.fsencode(self.outside)))
        message = message.replace("OUTSIDE", self.outside)
        wrapper, log, report = [], None, None
        if not EMULATOR and shutil.which("strace"):
            log = os.path.join(self.make_dir(), "strace.log")
            wrapper = self.strace_wrapper(log)
        elif not EMULATOR and os.access(TIME_BINARY, os.X_OK):
            report = os.path.join(self.make_dir(), "time.txt")
            wrapper = [TIME_BINARY, "-f", "%M", "-o", report]
        run = self.run_verify([], self.tree, wrapper)
        self.assert_refused(run, "payload.json: " + message)
        if log:
            paths = self.traced(log)
            root = os.fsencode(self.tree)
            self.assertEqual([p for p in paths if b"outside" in p or
                              b"secret" in p], [])
            self.assertEqual([p for p in paths if p.startswith(b"/") and
                              p not in (root, os.fsencode(VERIFY)) and
                              not p.startswith(root + b"/") and
                              not p.startswith(SYSTEM_PREFIXES + LOADER)], [])
            self.assertIn(os.fsencode(self.tree) + b"/payload.json", paths)
        if report:
            with open(report) as f:
                kib = int(f.read().split()[-1])
            self.assertLess(kib, 64 * 1024, "peak resident set size in KiB")

    def test_refusal_stops_the_walk(self):
        """A manifest refused at once leaves most of a slow tree unlisted:
        the walk stops with the hashing."""
        self.need_strace()
        make_tree(self.tree, {"d%03d/f" % i: b"f" for i in range(300)})
        with open(os.path.join(self.tree, "payload.json"), "wb") as f:
            f.write(HOSTILE_MANIFESTS[0][1])
        log = os.path.join(self.make_dir(), "strace.log")
        # Each listing call is held up 20 ms; the refusal takes far less.
        run = self.run_verify([], self.tree, [
            "strace", "-f", "-qq", "-o", log, "-E",
            "ASAN_OPTIONS=detect_leaks=0", "-e", "trace=getdents64", "-e",
            "inject=getdents64:delay_enter=20000"])
        self.assert_refused(run, "payload.json: " + HOSTILE_MANIFESTS[0][2])
        with open(log, "rb") as f:
            calls = f.read().count(b"getdents64(")
        # A full walk lists 302 directories, at least two calls each.
        self.assertLess(calls, 100)

    def test_table(self):
        for label, text, message in HOSTILE_MANIFESTS:
            with self.subTest(label):
                self.check(text, message)

    def test_one_gib_of_garbage(self):
        """Files of 1 GiB and more, refused after a few bytes or, for an
        endless number, once it passes its bound; the peak memory stays
        far below the file's size."""
        garbage = pseudo_random(1 << 20, 7).replace(b"\0", b"\1")
        rows = [("zero bytes", GIB, b"", "not valid JSON: a NUL byte at "
                 "offset 0"),
                ("random bytes", GIB, b"\xa7" + garbage,
                 "not valid JSON at line 1, column 1: syntax error while "
                 "parsing value - invalid literal; last read: '\\xa7'"),
                ("a long path, then zero bytes", GIB,
                 b'{"files":[{"path":"' + b"a" * (2 << 20),
                 "not valid JSON: a NUL byte at offset 2097171"),
                ("an endless number", GIB, b'{"block_size":' + b"9" * 5000,
                 "holds a number longer than 4096 bytes"),
                ("one byte over 1 GiB", GIB + 1, manifest(),
                 "larger than 1073741824 bytes (1 GiB), the most a manifest "
                 "may hold")]
        for label, size, head, message in rows:
            with self.subTest(label):
                self.check(size, message, head)
        if not EMULATOR and os.access(TIME_BINARY, os.X_OK):
            # The table ran under strace; measure memory once without it.
            report = os.path.join(self.make_dir(), "time.txt")
            sparse_file(os.path.join(self.tree, "payload.json"),
                        b'{"files":[{"path":"' + b"a" * (2 << 20), GIB)
            run = self.run_verify([], self.tree,
                                  [TIME_BINARY, "-f", "%M", "-o", report])
            self.assertEqual(run.status, 2)
            with open(report) as f:
                kib = int(f.read().split()[-1])
            self.assertLess(kib, 64 * 1024, "peak resident set size in KiB")


class AddressSpaceTest(VerifyTestCase):
    """A small address space, on one processor and on all: a check of a
    clean tree either passes or says in one line that memory ran out,
    status 2; never a signal, an uncaught exception or a failed check."""

    OUT_OF_MEMORY = re.compile(
        rb"\Apayload-verify: (payload\.json: does not fit in|out of) "
        rb"memory\n\Z")

    def test_address_space_limits(self):
        reason = fixtures.address_space_not_the_programs(VERIFY, EMULATOR)
        if reason:
            self.skipTest(reason)
        directory = self.make_dir()
        fixtures.many_small_files(directory)
        self.run_payload(directory)
        all_cores = len(os.sched_getaffinity(0))
        finished = {}
        for mib in fixtures.ADDRESS_SPACE_LIMITS:
            for cores in sorted({1, all_cores}):
                with self.subTest(limit_mib=mib, cores=cores):
                    run = self.run_verify(
                        ["-q"], directory,
                        preexec_fn=fixtures.limited(mib, cores))
                    if fixtures.loader_refused(run):
                        continue
                    finished[mib, cores] = run.status == 0
                    self.assertEqual(run.stdout, b"")
                    if run.status == 0:
                        self.assertEqual(run.stderr, b"")
                    else:
                        self.assertEqual(run.status, 2, run.stderr)
                        self.assertRegex(run.stderr, self.OUT_OF_MEMORY)
        fixtures.assert_threads_leave_room(self, finished, all_cores)


class LongPathTest(VerifyTestCase):
    """A path of 64 MiB costs about its length once held: checks, text and
    JSON, from a file or a pipe and in a comparison, finish in an address
    space of 3.5 times its length (the largest need, reading it or
    reporting it, is twice); an endless path is refused with one line once
    memory runs out, neither sooner nor later than a path that long could
    be held."""

    LENGTH = 64 << 20
    LIMIT_MIB = 256

    def setUp(self):
        super().setUp()
        reason = fixtures.address_space_not_the_programs(VERIFY, EMULATOR)
        if reason:
            self.skipTest(reason)
        self.top = self.make_dir()
        os.mkdir(os.path.join(self.top, "tree"))

    def limited(self):
        return fixtures.limited(self.LIMIT_MIB,
                                len(os.sched_getaffinity(0)))

    def test_a_long_path(self):
        # Characters of one, two and three bytes and components, a whole
        # number of them; the reference writes and shows the unit as the
        # path is written and shown, and is slow on 64 MiB.
        unit = "d/\u00e9\u65e5x".encode()
        path = unit * (self.LENGTH // len(unit))
        unit_text = ref.manifest_text([(unit.decode(), ref.tree_hash(b"x"))])
        self.assertEqual(ref.shown(unit), unit)
        own = unit_text.replace(unit, path)
        other = b" " + own
        with open(os.path.join(self.top, "own.json"), "wb") as f:
            f.write(own)
        with open(os.path.join(self.top, "other.json"), "wb") as f:
            f.write(other)
        with open(os.path.join(self.top, "empty.json"), "wb") as f:
            f.write(manifest())
        missing = b"MISSING " + path + b"\tgone\n"
        rows = [("payload's own layout", ["-m", "own.json", "tree"], None,
                 missing + summary(1, missing=1)),
                ("another layout", ["-m", "other.json", "tree"], None,
                 missing + summary(1, missing=1)),
                ("payload's own layout from a pipe", ["-m", "-", "tree"],
                 own, missing + summary(1, missing=1)),
                ("another layout from a pipe", ["-m", "-", "tree"], other,
                 missing + summary(1, missing=1)),
                ("JSON lines", ["--json", "-m", "own.json", "tree"], None,
                 None),
                ("a comparison", ["--compare", "own.json", "empty.json"],
                 None, missing + summary(1, missing=1))]
        for label, args, stdin, stdout in rows:
            with self.subTest(label):
                run = self.run_binary(self.verify_argv(args), self.top,
                                      stdin=stdin, preexec_fn=self.limited())
                self.assertEqual(run.stderr, b"")
                self.assertEqual(run.status, 1)
                if stdout is not None:
                    self.assertTrue(run.stdout == stdout,
                                    run.stdout[:100] + b"..." +
                                    run.stdout[-100:])
                    continue
                first, last = [json.loads(line)
                               for line in run.stdout.splitlines()]
                self.assertTrue(first == {"kind": "missing",
                                          "path": path.decode(),
                                          "reason": "gone"},
                                run.stdout[:100])
                self.assertEqual((last["kind"], last["missing"]),
                                 ("summary", 1))

    def test_an_endless_path(self):
        # Each row's text is that many times the bytes it stands for.
        rows = [("after payload's own head",
                 b'{"block_size":4096,"files":[{"path":"', b"a" * 4096, 1),
                ("after another head", b'{"files":[{"path":"', b"a" * 4096,
                 1),
                ("of escapes", b'{"files":[{"path":"', b"\\u00e9" * 1024, 3)]
        limit = self.LIMIT_MIB << 20
        for label, head, chunk, ratio in rows:
            with self.subTest(label):
                run, written = endless_input(
                    self.verify_argv(["-m", "-", "tree"]), self.top, chunk,
                    head=head, preexec_fn=self.limited())
                self.assertIsNotNone(run, "no end within the deadline")
                self.assert_refused(run, "-: does not fit in memory")
                # Held once, a third of the address space is a path that
                # fits; what was read had to be held.
                self.assertGreater(written, ratio * limit // 3, "bytes read")
                self.assertLess(written, ratio * limit, "bytes read")


def reference_compare(old_text, new_text, paths=(), strict=False):
    """What comparing manifest OLD with NEW must give, worked out from the
    two texts with Python's json: OLD's entries checked against a tree of
    NEW's files. Returns (stdout, stderr, status)."""
    old = [(e["path"].encode(), e["root_hash"])
           for e in json.loads(old_text)["files"]]
    new = {e["path"].encode(): e["root_hash"]
           for e in json.loads(new_text)["files"]}
    paths = [os.fsencode(p) for p in paths]

    def at_or_below(path, top):
        return path == top or path.startswith(top + b"/")

    def covered(path):
        return not paths or any(at_or_below(path, top) for top in paths)

    listed = {p for p, _ in old}
    checked = [(p, h) for p, h in old if covered(p)]
    gone = [(p, h) for p, h in checked if p not in new]
    unlisted = sorted(p for p in new if covered(p) and p not in listed)
    gone_hashes = collections.Counter(h for _, h in gone)
    unlisted_hashes = collections.Counter(new[p] for p in unlisted)
    moved_to = {p: next(u for u in unlisted if new[u] == h)
                for p, h in gone
                if gone_hashes[h] == 1 and unlisted_hashes[h] == 1}
    lines, failed, missing = [], 0, 0
    for p, h in checked:
        if p in new:
            if new[p] != h:
                failed += 1
                lines.append(b"FAILED " + ref.shown(p) + b"\n")
        elif p in moved_to:
            lines.append(b"MOVED " + ref.shown(p) + b"\t" +
                         ref.shown(moved_to[p]) + b"\n")
        else:
            missing += 1
            lines.append(b"MISSING " + ref.shown(p) + b"\tgone\n")
    rest = [u for u in unlisted if u not in moved_to.values()]
    lines += [b"UNLISTED " + ref.shown(u) + b"\n" for u in rest]
    unknown = [top for top in paths
               if not any(at_or_below(p, top) for p in listed | set(new))]
    stderr = b"".join(b"payload-verify: " + ref.shown(top) +
                      b": not in either manifest\n" for top in unknown)
    # PATHs that leave nothing of OLD to compare make no clean comparison.
    nothing = bool(paths) and not checked
    if nothing:
        stderr += b"payload-verify: no listed file was checked\n"
    status = int(bool(failed or missing or moved_to or (strict and rest) or
                      unknown or nothing))
    return (b"".join(lines) + summary(len(checked), failed, missing,
                                      len(rest), len(moved_to),
                                      not_written=None),
            stderr, status)


def manifest_of_files(files):
    """Manifest text for (path, contents) pairs, in their order, with root
    hashes from the Python reference."""
    return ref.manifest_text([(path, ref.tree_hash(data))
                              for path, data in files])


# A tree with odd names and duplicate contents: control characters, a
# backslash, U+2028, letters that are not ASCII, "a" beside "ab".
COMPARED_TREE = {
    "a": b"alpha", "ab": b"ab", "d/keep": b"keep",
    "d/e/f": pseudo_random(9000, 5), "big": pseudo_random(129 * 4096 + 3, 6),
    "tab\there": b"tab", "new\nline": b"newline", "esc\x1b": b"escape",
    "line\u2028sep": b"separator", "caf\u00e9/\u03a9mega": b"omega",
    "back\\slash": b"backslash", "twin1": b"same", "twin2": b"same",
}


def _write(tree, name, data):
    make_tree(tree, {name: data})


def _remove(tree, name):
    os.remove(os.path.join(os.fsencode(tree), os.fsencode(name)))


def _move(tree, old, new):
    t = os.fsencode(tree)
    os.makedirs(os.path.dirname(os.path.join(t, os.fsencode(new))),
                exist_ok=True)
    os.rename(os.path.join(t, os.fsencode(old)),
              os.path.join(t, os.fsencode(new)))


def _swap(tree, a, b):
    _move(tree, a, "swap.tmp")
    _move(tree, b, a)
    _move(tree, "swap.tmp", b)


TREE_CHANGES = [
    ("changed", lambda t: _write(t, "d/keep", b"KEEP")),
    ("removed", lambda t: _remove(t, "ab")),
    ("added", lambda t: _write(t, "d/new", b"new")),
    ("moved", lambda t: _move(t, "tab\there", "d/tab\tthere")),
    ("moved and changed", lambda t: (_move(t, "d/e/f", "d/f"),
                                     _write(t, "d/f", b"F"))),
    ("swapped contents", lambda t: _swap(t, "a", "big")),
    ("duplicates under several names",
     lambda t: (_remove(t, "twin1"), _write(t, "copy", b"same"),
                _write(t, "copy2", b"same"), _move(t, "d/keep", "kept"),
                _write(t, "kept2", b"keep"))),
    ("odd names", lambda t: (_write(t, "new\nline", b"NEWLINE"),
                             _move(t, "line\u2028sep",
                                   "caf\u00e9/line\u2028sep"),
                             _remove(t, "esc\x1b"),
                             _write(t, "caf\u00e9/\u00e9t\u00e9", b"summer"))),
    ("everything", lambda t: [change(t) for _, change in TREE_CHANGES[:8]]),
]


class CompareTest(VerifyTestCase):
    """--compare OLD NEW [PATH]...: two manifests, no tree read."""

    def write(self, directory, name, data):
        path = os.path.join(directory, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def run_compare(self, args, cwd, stdin=None):
        return self.run_binary(self.verify_argv(["--compare"] + args), cwd,
                               stdin=stdin)

    def test_same_as_checking_the_tree(self):
        """For trees changed every way a release changes, comparing OLD
        with payload's manifest of the changed tree gives exactly the bytes
        and status of checking that tree against OLD."""
        variants = [[], ["--json"], ["--strict"], ["-q"], ["--status"],
                    ["--strict", "-q", "--json"], ["--ignore-missing"],
                    ["--ignore-missing", "--strict", "-q"], ["-v", "--json"]]
        # "d/new" and "kept" are in one tree only; "d/f" lists nothing of
        # OLD, so that no listed file is checked.
        subsets = [["d"], ["a", "caf\u00e9"],
                   ["d/e/f", "twin1", "back\\slash"], ["d/new", "kept"],
                   ["d/f"]]
        runs = [(options, []) for options in variants] + \
            [(options, paths) for paths in subsets
             for options in ([], ["--strict", "--json"])]
        for label, change in TREE_CHANGES:
            top = self.make_dir()
            tree = os.path.join(top, "tree")
            make_tree(tree, COMPARED_TREE)
            self.run_payload(tree)
            old = os.path.join(top, "old.json")
            os.rename(os.path.join(tree, "payload.json"), old)
            change(tree)
            self.run_payload(tree)
            new = os.path.join(top, "new.json")
            shutil.copy(os.path.join(tree, "payload.json"), new)
            for options, paths in runs:
                with self.subTest(label, options=options, paths=paths):
                    checked = self.run_verify(options + ["-m", old, tree] +
                                              paths, top)
                    compared = self.run_compare(options + [old, new] + paths,
                                                top)
                    self.assertEqual(
                        compared.stderr.decode("utf-8", "backslashreplace"),
                        checked.stderr.replace(
                            b"not in the manifest or the tree",
                            b"not in either manifest").decode(
                                "utf-8", "backslashreplace"))
                    # The same bytes but what a comparison cannot know.
                    self.assertEqual(
                        compared.stdout.decode("utf-8", "backslashreplace"),
                        without_written_notes(checked.stdout).decode(
                            "utf-8", "backslashreplace"))
                    self.assertEqual(compared.status, checked.status)
                    if not options and not paths:
                        # Every change shows: the bytes compared are more
                        # than a summary.
                        self.assertRegex(checked.stdout,
                                         rb"\A(FAILED|MISSING|MOVED|UNLISTED) ")

    def test_against_the_reference(self):
        files = [("a", b"a"), ("ab", b"ab"), ("d/x", b"x"), ("d/y", b"y"),
                 ("keep", b"keep"), ("z", b"z")]
        rows = [
            ("identical", files, files, [], False),
            ("one changed, one removed, one added, one moved", files,
             [("a", b"A"), ("ab", b"ab"), ("d/x", b"x"), ("d/z", b"z"),
              ("keep", b"keep"), ("new", b"new")], [], False),
            ("a moved file that also changed", files,
             [p for p in files if p[0] != "d/y"] + [("d/y2", b"Y")], [],
             False),
            ("swapped contents", files,
             [("a", b"ab"), ("ab", b"a")] + files[2:], [], False),
            ("duplicates under several names",
             [("a", b"X"), ("b", b"X"), ("c", b"Y"), ("k", b"K")],
             [("b", b"X"), ("d", b"X"), ("e", b"Y"), ("f", b"Y"),
              ("k2", b"K")], [], False),
            ("escaped names",
             [("tab\there", b"t"), ("new\nline", b"n"), ("esc\x1b", b"e"),
              ("line\u2028sep", b"l"), ("c1\u0085", b"c"),
              ("caf\u00e9", b"f"), ("back\\slash", b"b")],
             [("tab\tthere", b"t"), ("new\nline", b"N"),
              ("line\u2028sep", b"l"), ("c1\u0085", b"C"),
              ("caf\u00e9/\u00e9t\u00e9", b"f"), ("back\\slash", b"b"),
              ("\u03a9", b"o")], [], False),
            ("in another order than payload's",
             list(reversed(files)),
             [("z", b"Z"), ("new", b"a"), ("d/x", b"x"), ("keep", b"k")],
             [], False),
            ("unlisted with --strict", files, files + [("new", b"n")], [],
             True),
            ("a subset: 'a' does not cover 'ab'", files,
             [("a", b"A"), ("ab", b"AB")] + files[2:] + [("d/new", b"n")],
             ["a", "d/"], False),
            ("a subset with a name in neither manifest", files,
             [("a", b"A")] + files[1:], ["./a", "nothing", "d/x/y"], False),
            ("a name in NEW only", files, files + [("only/new", b"n")],
             ["only"], True),
        ]
        top = self.make_dir()
        for label, old_files, new_files, paths, strict in rows:
            with self.subTest(label):
                old = manifest_of_files(old_files)
                new = manifest_of_files(new_files)
                self.write(top, "old.json", old)
                self.write(top, "new.json", new)
                stdout, stderr, status = reference_compare(
                    old, new, [p.rstrip("/").lstrip("./") for p in paths],
                    strict)
                run = self.run_compare((["--strict"] if strict else []) +
                                       ["old.json", "new.json"] + paths, top)
                self.assertEqual(run.stdout.decode("utf-8", "backslashreplace"),
                                 stdout.decode("utf-8", "backslashreplace"))
                self.assertEqual(run.stderr, stderr)
                self.assertEqual(run.status, status)
        with self.subTest("--json"):
            self.write(top, "old.json", manifest_of_files(files))
            self.write(top, "new.json",
                       manifest_of_files([("a", b"A")] + files[1:]))
            run = self.run_compare(["--json", "old.json", "new.json"], top)
            self.assertEqual(run.status, 1)
            objects = [json.loads(line) for line in run.stdout.splitlines()]
            self.assertEqual(objects, [
                {"kind": "failed", "path": "a",
                 "expected": ref.encode_root_hash(ref.tree_hash(b"a")),
                 "actual": ref.encode_root_hash(ref.tree_hash(b"A"))},
                {"kind": "summary", "checked": 6, "failed": 1, "missing": 0,
                 "moved": 0, "unlisted": 0, "skipped": 0}])

    def test_paths_against_the_reference(self):
        """PATHs select, and name something or nothing, as each would on
        its own, among names that sort between a directory and what lies
        below it ("a-b" and "a.b" come before "a/b"): --compare as the
        Python reference works it out, and a check of the tree that holds
        NEW's files the same."""
        old_files = [("a-b", b"1"), ("a.b", b"2"), ("a/b", b"3"),
                     ("a/b-c", b"4"), ("a/b.c", b"5"), ("a/b/c", b"6"),
                     ("a/b/d", b"7"), ("a0", b"8"), ("ab", b"9"),
                     ("b/x", b"10"), ("keep", b"11")]
        # OLD, a manifest only, lists a file "a/b" and files below it; the
        # tree of NEW's files holds "a/b" as a file, "ab" as a directory.
        new_files = [("a-b", b"1!"), ("a.b", b"2"), ("a/b", b"3"),
                     ("a/b-c", b"4"), ("a/b.c", b"5!"), ("ab/new", b"9"),
                     ("b/y", b"10"), ("keep", b"11")]
        path_sets = [
            ["a"],                        # a directory
            ["a/b"],                      # a file, beside a/b-c and a/b.c
            ["a-b"],                      # a file that sorts before a/
            ["a/b/c"],                    # below a file of NEW, in OLD
            ["nothing"],                  # in neither
            ["a", "a/b"],                 # one PATH below another
            ["a/b", "a", "a"],            # and given twice
            ["a/", "a.b"],                # a trailing slash
            ["a-b", "a.b", "a0", "ab"],   # names that sort near "a"
            ["zz", "a/b/zz", "a/b-c"],    # two in neither and a file
            ["ab/new"],                   # only in NEW
            ["a/b/c/d", "b"],             # below a file: in neither
        ]
        top = self.make_dir()
        old_text = manifest_of_files(old_files)
        new_text = manifest_of_files(new_files)
        self.write(top, "old.json", old_text)
        self.write(top, "new.json", new_text)
        tree = os.path.join(top, "tree")
        make_tree(tree, {path: data for path, data in new_files})
        for paths in path_sets:
            with self.subTest(paths=paths):
                stdout, stderr, status = reference_compare(
                    old_text, new_text, [p.rstrip("/") for p in paths])
                run = self.run_compare(["old.json", "new.json"] + paths, top)
                self.assertEqual(run.stdout.decode("utf-8", "backslashreplace"),
                                 stdout.decode("utf-8", "backslashreplace"))
                self.assertEqual(run.stderr, stderr)
                self.assertEqual(run.status, status)
                checked = self.run_verify(["-m", "old.json", "tree"] + paths,
                                          top)
                self.assertEqual(
                    without_written_notes(checked.stdout).decode(
                        "utf-8", "backslashreplace"),
                    stdout.decode("utf-8", "backslashreplace"))
                self.assertEqual(checked.stderr, stderr.replace(
                    b"not in either manifest",
                    b"not in the manifest or the tree"))
                self.assertEqual(checked.status, status)

    def test_signed(self):
        """With -k, each manifest's signature is checked, by its own
        signature file, before anything is compared."""
        if shutil.which("openssl") is None:
            self.skipTest("the openssl command is missing")
        top = self.make_dir()
        make_key_pairs(top, [("key", ED25519), ("other", ED25519)])
        old = self.write(top, "old.json",
                         manifest_of_files([("a", b"a"), ("b", b"b")]))
        new = self.write(top, "new.json",
                         manifest_of_files([("a", b"A"), ("b", b"b")]))

        def sign(path, key="key.pem", out=None):
            openssl("pkeyutl", "-sign", "-inkey", os.path.join(top, key),
                    "-rawin", "-in", path, "-out", out or path + ".sig")

        sign(old)
        sign(new)
        lines = b"FAILED a\n"
        key = ["-k", "key.pub"]
        self.assert_verify(self.run_compare(key + ["old.json", "new.json"],
                                            top),
                           lines + signed_summary(2, b"key.pub", failed=1,
                                         not_written=None), 1)
        with self.subTest("signatures named"):
            os.mkdir(os.path.join(top, "kept"))
            os.rename(old + ".sig", os.path.join(top, "kept", "o.sig"))
            os.rename(new + ".sig", os.path.join(top, "kept", "n.sig"))
            named = ["--old-signature", "kept/o.sig",
                     "--new-signature=kept/n.sig"]
            self.assert_verify(
                self.run_compare(key + named + ["old.json", "new.json"], top),
                lines + signed_summary(2, b"key.pub", failed=1,
                                         not_written=None), 1)
            with open(new, "rb") as f:
                self.assert_verify(
                    self.run_compare(key + named + ["old.json", "-"], top,
                                     stdin=f.read()),
                    lines + signed_summary(2, b"key.pub", failed=1,
                                         not_written=None), 1)
            os.rename(os.path.join(top, "kept", "o.sig"), old + ".sig")
            os.rename(os.path.join(top, "kept", "n.sig"), new + ".sig")
        with self.subTest("different keys: OLD's, then NEW's"):
            sign(new, "other.pem")
            args = ["-k", "other.pub", "-k", "key.pub", "old.json",
                    "new.json"]
            self.assert_verify(
                self.run_compare(args, top),
                lines + summary(2, failed=1, not_written=None)[:-1] +
                b"; signatures match the keys in key.pub and other.pub\n", 1)
            run = self.run_compare(["--json"] + args, top)
            self.assertEqual(json.loads(run.stdout.splitlines()[-1]), {
                "kind": "summary", "checked": 2, "failed": 1, "missing": 0,
                "moved": 0, "unlisted": 0, "skipped": 0,
                "signature_key": "key.pub", "new_signature_key": "other.pub"})
        with self.subTest("one signature does not match"):
            self.assert_refused(self.run_compare(key + ["old.json",
                                                        "new.json"], top),
                                "new.json.sig: signature does not match the "
                                "key in key.pub")
            sign(new)
            # NEW's good signature is no signature of OLD.
            sign(new, out=os.path.join(top, "bad.sig"))
            self.assert_refused(
                self.run_compare(key + ["--old-signature=bad.sig", "old.json",
                                        "new.json"], top),
                "bad.sig: signature does not match the key in key.pub")
        with self.subTest("one signature missing"):
            os.remove(old + ".sig")
            run = self.run_compare(key + ["old.json", "new.json"], top)
            self.assertEqual((run.stdout, run.status), (b"", 2))
            self.assertRegex(run.stderr,
                             rb"\Apayload-verify: old\.json\.sig: [^\n]*\n\Z")

    def test_standard_input(self):
        """Either manifest may come from standard input, a pipe or a file;
        not both."""
        top = self.make_dir()
        old_text = manifest_of_files([("a", b"a"), ("b", b"b")])
        new_text = manifest_of_files([("a", b"a"), ("c", b"b")])
        self.write(top, "old.json", old_text)
        self.write(top, "new.json", new_text)
        expected = b"MOVED b\tc\n" + summary(2, moved=1)
        self.assert_verify(self.run_compare(["-", "new.json"], top,
                                            stdin=old_text), expected, 1)
        with open(os.path.join(top, "new.json"), "rb") as f:
            process = subprocess.run(
                self.verify_argv(["--compare", "old.json", "-"]), cwd=top,
                stdin=f, capture_output=True, timeout=RUN_TIMEOUT)
        self.assert_verify(fixtures.Run(process.returncode, process.stdout,
                                        process.stderr), expected, 1)
        run = self.run_compare(["-", "-"], top, stdin=old_text)
        self.assertEqual((run.stdout, run.status), (b"", 2))
        self.assertEqual(run.stderr, b"payload-verify: --compare reads at "
                         b"most one manifest from standard input\n" + TRY_HELP)

    def test_standard_input_read_last_and_once(self):
        """With OLD on standard input, NEW is opened and read first: a NEW
        that is refused is named while the input is still open. Standard
        input named twice, under any names, is refused as "- -" is, before
        anything is read."""
        top = self.make_dir()
        good = manifest_of_files([("a", b"a")])
        self.write(top, "good.json", good)
        self.write(top, "bad.json", b"[]")
        twice = (b"payload-verify: --compare reads at most one manifest "
                 b"from standard input\n" + TRY_HELP)
        rows = [(["-", "missing.json"],
                 b"payload-verify: missing.json: cannot open: No such file or "
                 b"directory\n"),
                (["-", "bad.json"],
                 b"payload-verify: bad.json: the top level is not an "
                 b"object\n"),
                (["missing.json", "-"],
                 b"payload-verify: missing.json: cannot open: No such file or "
                 b"directory\n"),
                (["-", "/dev/stdin"], twice),
                (["/dev/stdin", "-"], twice),
                (["/dev/stdin", "/dev/stdin"], twice)]
        # The deadline fails only a build that waits for the end of the
        # input: the pipe's writer stays open until the run is over.
        deadline = 60
        for args, stderr in rows:
            with self.subTest(args=args):
                reader, writer = os.pipe()
                try:
                    # A good manifest waits in the pipe, which is not
                    # closed.
                    os.write(writer, good)
                    process = subprocess.Popen(
                        self.verify_argv(["--compare"] + args), cwd=top,
                        stdin=reader, stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE, start_new_session=True)
                    os.close(reader)
                    reader = None
                    try:
                        stdout, err = process.communicate(timeout=deadline)
                    except subprocess.TimeoutExpired:
                        os.killpg(process.pid, signal.SIGKILL)
                        process.communicate()
                        self.fail("still reading standard input after %d s" %
                                  deadline)
                finally:
                    if reader is not None:
                        os.close(reader)
                    os.close(writer)
                self.assertEqual(err, stderr)
                self.assertEqual((stdout, process.returncode), (b"", 2))
        with self.subTest("a FIFO named twice"):
            fifo = os.path.join(top, "fifo")
            os.mkfifo(fifo)
            with feeding(fifo, good):
                run = self.run_binary(
                    self.verify_argv(["--compare", "fifo", "fifo"]), top,
                    timeout=deadline)
            self.assertEqual(run.stderr, b"payload-verify: --compare reads at "
                             b"most one manifest from one pipe or device\n" +
                             TRY_HELP)
            self.assertEqual((run.stdout, run.status), (b"", 2))
        with self.subTest("a regular file is read from its start each time"):
            with open(os.path.join(top, "good.json"), "rb") as f:
                process = subprocess.run(
                    self.verify_argv(["--compare", "-", "/dev/stdin"]),
                    cwd=top, stdin=f, capture_output=True,
                    timeout=RUN_TIMEOUT)
            self.assert_verify(fixtures.Run(process.returncode, process.stdout,
                                            process.stderr), summary(1), 0)

    def test_hostile_manifest_on_either_side(self):
        """Each refused as a tree check refuses it: one line, status 2,
        nothing on standard output."""
        top = self.make_dir()
        self.write(top, "good.json", manifest(entry('"a"')))
        for label, text, message in HOSTILE_MANIFESTS:
            self.write(top, "bad.json", text.replace(b"OUTSIDE", b"/outside"))
            message = message.replace("OUTSIDE", "/outside")
            for args in (["bad.json", "good.json"], ["good.json", "bad.json"]):
                with self.subTest(label, args=args):
                    self.assert_refused(self.run_compare(args, top),
                                        "bad.json: " + message)
        with self.subTest("on standard input"):
            self.assert_refused(self.run_compare(["good.json", "-"], top,
                                                 stdin=b"[]"),
                                "-: the top level is not an object")
        with self.subTest("no such manifest"):
            self.assert_refused(self.run_compare(["good.json", "gone.json"],
                                                 top),
                                "gone.json: cannot open: No such file or "
                                "directory")


class ExclusionTest(VerifyTestCase):
    """--exclude and --exclude-from for a check and a comparison, against
    the reference rules and walk."""

    # Every content differs, so that nothing gone is taken for moved.
    ORIGINAL = {
        ".DS_Store": b"ds0", "sub/.DS_Store": b"ds1",
        "sub/deep/.DS_Store": b"ds2", "sub/deep/f": b"deep",
        "keep.txt": b"k0", "sub/keep.txt": b"k1",
        "cache/a": b"c0", "cache/b/c": b"c1", "x/cache": b"a file",
        "docs/a.tmp": b"t0", "docs/x/y/b.tmp": b"t1", "docs/readme": b"r",
        "docs/x/z": b"t2", "Thumbs.db": b"th0", "sub/thumbs.db": b"th1",
        "sub/Xhumbs.db": b"th2", "plain": b"p", "plain-gone": b"pg",
    }
    GONE = ["sub/.DS_Store", "cache/b/c", "docs/x/y/b.tmp", "sub/keep.txt",
            "Thumbs.db", "plain-gone"]
    ADDED = {"n/.DS_Store": b"new0", "cache/new": b"new1",
             "docs/z/new.tmp": b"new2", "sub/Thumbs.db": b"new3",
             "plain-new": b"new4", "x/cache.o": b"new5"}
    ROWS = [
        ("a name at any depth", [".DS_Store"]),
        ("an anchored path, a directory among them",
         ["/sub/keep.txt", "docs/x", "/plain-gone"]),
        ("a directory-only pattern: the file of that name stays",
         ["cache/"]),
        ("**", ["docs/**/*.tmp", "**/deep/**"]),
        ("a character class", ["[Tt]humbs.db"]),
        ("a pattern matching nothing", ["no-such-name"]),
        ("several", [".DS_Store", "cache/", "[Tt]humbs.db", "*.o"]),
    ]

    def setUp(self):
        super().setUp()
        self.top = self.make_dir()
        self.tree = os.path.join(self.top, "tree")
        make_tree(self.tree, self.ORIGINAL)
        self.old = os.path.join(self.top, "old.json")
        with open(self.old, "wb") as f:
            f.write(ref.build(self.tree).text)
        for gone in self.GONE:
            os.unlink(os.path.join(self.tree, gone))
        make_tree(self.tree, self.ADDED)
        self.new = os.path.join(self.top, "new.json")
        with open(self.new, "wb") as f:
            f.write(ref.build(self.tree).text)

    @staticmethod
    def listed(manifest):
        with open(manifest, "rb") as f:
            return [os.fsencode(e["path"]) for e in json.load(f)["files"]]

    def expected(self, patterns, new_files, left_out):
        """Text and JSON summary counts of a check of OLD against a tree of
        new_files, the reference walk having left out left_out ((path, is a
        directory) pairs)."""
        rules = reference_exclusions.Exclusions(
            [os.fsencode(p) for p in patterns])
        entries = self.listed(self.old)
        kept = [e for e in entries if not rules.excludes_file_or_above(e)]
        found = set(new_files)
        missing = [e for e in kept if e not in found]
        unlisted = sorted(set(new_files) - set(entries))
        excluded = (len(entries) - len(kept) +
                    sum(1 for path, directory in left_out
                        if directory or path not in entries))
        text = (lines_of(b"MISSING", missing, lambda p: b"gone") +
                lines_of(b"UNLISTED", unlisted) +
                summary(len(kept), missing=len(missing),
                        unlisted=len(unlisted)))
        if excluded:
            text = text[:-1] + b", %d excluded\n" % excluded
        counts = {"kind": "summary", "checked": len(kept), "failed": 0,
                  "missing": len(missing), "moved": 0,
                  "unlisted": len(unlisted), "skipped": 0}
        if excluded:
            counts["excluded"] = excluded
        return text, counts, 1 if missing else 0

    def reference_left_out(self, patterns):
        """The files the reference walk keeps and what it leaves out."""
        rules = reference_exclusions.Exclusions(
            [os.fsencode(p) for p in patterns])
        files, left_out = [], []
        saved = os.getcwd()
        os.chdir(self.tree)
        try:
            ref.walk(b".", lambda fd, name, path: files.append(path),
                     lambda path: self.fail("unlisted " + repr(path)),
                     rules, lambda path, d: left_out.append((path, d)))
        finally:
            os.chdir(saved)
        return files, left_out

    def test_check_against_the_reference(self):
        for label, patterns in self.ROWS:
            files, left_out = self.reference_left_out(patterns)
            text, counts, status = self.expected(patterns, files, left_out)
            options = ["--exclude=" + p for p in patterns]
            with self.subTest(label):
                self.assert_verify(
                    self.run_verify(options + ["-m", self.old, self.tree],
                                    self.top), text, status)
                run = self.run_verify(
                    ["--json"] + options + ["-m", self.old, self.tree],
                    self.top)
                self.assertEqual(json.loads(run.stdout.splitlines()[-1]),
                                 counts)

    def test_record_against_the_reference(self):
        """A record leaves out what the reference walk leaves out, with no
        line for it, and a check with the same rules then passes clean."""
        for label, patterns in self.ROWS:
            rules = reference_exclusions.Exclusions(
                [os.fsencode(p) for p in patterns])
            options = ["--exclude=" + p for p in patterns]
            with self.subTest(label):
                run = self.run_verify(["--record"] + options + [self.tree],
                                      self.top)
                self.assertEqual(run.stderr, b"")
                self.assertEqual(run.status, 0)
                self.assertEqual(run.stdout,
                                 ref.build(self.tree, exclude=rules).text)
                record = os.path.join(self.top, "record.json")
                with open(record, "wb") as f:
                    f.write(run.stdout)
                checked = self.run_verify(
                    options + ["-q", "-m", record, self.tree], self.top)
                self.assert_verify(checked, b"", 0)

    def test_compare_against_the_reference(self):
        """NEW's entries stand for the tree: an excluded entry of either
        manifest is left out, once for a path in both."""
        new_entries = self.listed(self.new)
        for label, patterns in self.ROWS:
            rules = reference_exclusions.Exclusions(
                [os.fsencode(p) for p in patterns])
            kept = [e for e in new_entries
                    if not rules.excludes_file_or_above(e)]
            left_out = [(e, False) for e in new_entries
                        if rules.excludes_file_or_above(e)]
            text, counts, status = self.expected(patterns, kept, left_out)
            options = ["--exclude=" + p for p in patterns]
            with self.subTest(label):
                self.assert_verify(
                    self.run_verify(["--compare"] + options +
                                    [self.old, self.new], self.top),
                    text, status)
                run = self.run_verify(["--compare", "--json"] + options +
                                      [self.old, self.new], self.top)
                self.assertEqual(json.loads(run.stdout.splitlines()[-1]),
                                 counts)

    def test_exclude_from_a_file(self):
        """Patterns one a line, comments and blank lines left out, the same
        as each given with --exclude."""
        patterns = self.ROWS[-1][1]
        listing = os.path.join(self.top, "exclude.txt")
        with open(listing, "wb") as f:
            f.write(b"# what a Mac and Windows leave\n\n" +
                    b"\n".join(os.fsencode(p) for p in patterns[:3]) +
                    b"\n  \n")
        files, left_out = self.reference_left_out(patterns)
        text, _, status = self.expected(patterns, files, left_out)
        self.assert_verify(
            self.run_verify(["--exclude-from", listing,
                             "--exclude=" + patterns[3], "-m", self.old,
                             self.tree], self.top), text, status)

    def test_everything_excluded(self):
        """Exclusions that leave no listed file to check make no clean
        check, as PATHs that select none do not."""
        files, left_out = self.reference_left_out(["*"])
        self.assertEqual(files, [])
        text, _, _ = self.expected(["*"], files, left_out)
        for args in (["-m", self.old, self.tree],
                     ["--compare", self.old, self.new]):
            with self.subTest(args[0]):
                run = self.run_verify(["--exclude=*"] + args, self.top)
                self.assertEqual(run.stderr, b"payload-verify: no listed file "
                                             b"was checked\n")
                if args[0] == "-m":
                    self.assertEqual(run.stdout, text)
                self.assertRegex(run.stdout, rb"^0 files checked: .*, \d+ "
                                             rb"excluded\n\Z")
                self.assertEqual(run.status, 1)

    def test_pattern_that_cannot_be_parsed(self):
        """A usage error naming the pattern, for a check and a comparison,
        before anything is read."""
        for args in (["-m", self.old, self.tree],
                     ["--compare", self.old, self.new]):
            for pattern, reason in (("[abc", "'[' is not closed"),
                                    ("", "it is empty"),
                                    ("a//b", "it has an empty component")):
                with self.subTest(pattern=pattern, args=args[0]):
                    self.assert_refused(
                        self.run_verify(["--exclude=" + pattern] + args,
                                        self.top),
                        "exclusion pattern '%s' cannot be parsed: %s" %
                        (pattern, reason), TRY_HELP)
        self.assert_refused(
            self.run_verify(["--exclude-from=gone.txt", self.tree], self.top),
            "cannot read exclusion file 'gone.txt': No such file or "
            "directory", TRY_HELP)

    def test_excluded_directory_is_never_opened(self):
        """A directory its user cannot read, excluded, is neither SKIPPED
        nor are its entries MISSING: it was never opened."""
        tree = os.path.join(self.top, "locked-tree")
        make_tree(tree, {"locked/secret": b"s", "locked/below/t": b"t",
                         "pub/x": b"x"})
        manifest = os.path.join(self.top, "locked.json")
        with open(manifest, "wb") as f:
            f.write(ref.build(tree).text)
        os.chmod(os.path.join(tree, "locked"), 0)
        os.chmod(self.top, 0o755)
        os.chmod(manifest, 0o644)
        wrapper, program = self.unprivileged_verify()
        for options, stdout, status in (
                ([], b"MISSING locked/below/t\tbelow a directory that cannot "
                     b"be listed\nMISSING locked/secret\tbelow a directory "
                     b"that cannot be listed\n"
                     b"SKIPPED locked\tdirectory cannot be listed\n" +
                 summary(3, missing=2, skipped=1), 1),
                (["--exclude=locked/"],
                 summary(1)[:-1] + b", 3 excluded\n", 0),
                (["--exclude=/locked"],
                 summary(1)[:-1] + b", 3 excluded\n", 0)):
            with self.subTest(options=options):
                run = self.run_binary(
                    list(wrapper) + EMULATOR + [program] + options +
                    ["-m", manifest, tree], "/")
                self.assert_verify(run, stdout, status)

    def test_excluded_directory_is_never_opened_traced(self):
        """Nothing at or below an excluded directory is opened (its entry's
        status may be taken, as the listing's type alone is not trusted
        everywhere)."""
        log = os.path.join(self.top, "strace.log")
        run = self.run_verify(["--exclude=cache/", "--exclude=docs/x",
                               "-m", self.old, self.tree], self.top,
                              wrapper=self.strace_wrapper(
                                  log, "open,openat,openat2"))
        self.assertEqual(run.stderr, b"")
        traced = self.traced(log)
        tree = os.fsencode(self.tree)
        self.assertIn(tree + b"/sub/deep", traced)
        for path in traced:
            for left_out in (b"/cache", b"/docs/x"):
                self.assertFalse(path == tree + left_out or
                                 path.startswith(tree + left_out + b"/"),
                                 path)
        # x/cache is a file: a directory-only pattern leaves it in.
        self.assertIn(tree + b"/x/cache", traced)


def main():
    global PAYLOAD, VERIFY, SHIM, EMULATOR
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--payload")
    parser.add_argument("--verify")
    parser.add_argument("--shim")
    parser.add_argument("--emulator", default="")
    args, rest = parser.parse_known_args()
    if args.payload:
        PAYLOAD = os.path.abspath(args.payload)
    if args.verify:
        VERIFY = os.path.abspath(args.verify)
    if args.shim:
        SHIM = os.path.abspath(args.shim)
    EMULATOR = fixtures.emulator_command(args.emulator)
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
