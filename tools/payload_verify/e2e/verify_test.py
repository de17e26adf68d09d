#!/usr/bin/env python3
"""End-to-end tests of payload-verify against manifests that payload and the
Python reference wrote.

Usage: verify_test.py --payload PATH --verify PATH [--emulator PREFIX]
                      [unittest arguments]

PREFIX runs cross-built binaries, e.g. "qemu-arm" (blank-separated words or a
CMake list separated by ";").
"""

import argparse
import json
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(REPO, "tools", "payload", "e2e"))
import e2e_test as payload_e2e  # noqa: E402
import reference_manifest as ref  # noqa: E402
from e2e_test import FIFO, Link, make_tree, pseudo_random  # noqa: E402

PAYLOAD = None
VERIFY = None
EMULATOR = []
RUN_TIMEOUT = 300
GIB = 1 << 30
TIME_BINARY = "/usr/bin/time"
SYSTEM_PREFIXES = (b"/sys/", b"/proc/", b"/etc/", b"/usr/lib/ssl/")
# What the dynamic loader opens before the program runs.
LOADER = (b"/lib/", b"/lib64/", b"/usr/lib/")


def project_version():
    with open(os.path.join(REPO, "CMakeLists.txt")) as f:
        return re.search(r"project\(payload VERSION (\S+)", f.read()).group(1)


def summary(checked, failed, missing, unlisted):
    return b"%d files checked: %d failed, %d missing, %d unlisted\n" % (
        checked, failed, missing, unlisted)


def walked_files(directory):
    """Relative paths of every non-directory the reference walk finds below
    directory, the manifest excepted, in byte order."""
    found = []

    def on_file(dir_fd, name, path):
        if path != ref.OUTPUT_NAME:
            found.append(path)

    saved = os.getcwd()
    os.chdir(directory)
    try:
        ref.walk(b".", on_file, lambda path: None)
    finally:
        os.chdir(saved)
    return sorted(found)


def sparse_file(path, head, size):
    """A file of size bytes: head, then zero bytes that take no space."""
    with open(path, "wb") as f:
        f.write(head)
        f.truncate(size)


class VerifyTestCase(unittest.TestCase):
    maxDiff = 20000

    def setUp(self):
        if PAYLOAD is None or VERIFY is None:
            self.skipTest("no --payload and --verify binaries given")

    def make_dir(self):
        path = os.path.realpath(tempfile.mkdtemp(prefix="payload-verify-"))
        self.addCleanup(payload_e2e.remove_tree, path)
        return path

    def run_binary(self, argv, cwd, timeout=RUN_TIMEOUT, **kwargs):
        run = payload_e2e.run_process(argv, cwd, timeout, **kwargs)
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

    def run_verify(self, args=(), cwd=None, wrapper=(), **kwargs):
        return self.run_binary(list(wrapper) + EMULATOR + [VERIFY] +
                               [os.fsencode(a) for a in args],
                               cwd or self.make_dir(), **kwargs)

    def assert_verify(self, run, stdout, status):
        self.assertEqual(run.stderr, b"")
        self.assertEqual(run.stdout.decode("utf-8", "backslashreplace"),
                         stdout.decode("utf-8", "backslashreplace"))
        self.assertEqual(run.status, status)

    def assert_refused(self, run, message):
        """Exit status 2 and one line on stderr, nothing on stdout."""
        self.assertEqual(run.stdout, b"")
        self.assertEqual(run.stderr.decode("utf-8", "backslashreplace"),
                         ("payload-verify: %s\n" % message))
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

    def strace_wrapper(self, log):
        if EMULATOR:
            self.skipTest("strace does not see through the emulator")
        if shutil.which("strace") is None:
            self.skipTest("strace is missing")
        # A sanitizer build's leak checker cannot work under ptrace.
        return ["strace", "-f", "-qq", "-y", "-s", "4096", "-o", log,
                "-E", "ASAN_OPTIONS=detect_leaks=0", "-e", "trace=%file"]


class CommandLineTest(VerifyTestCase):
    def test_help_and_version(self):
        run = self.run_verify(["--help"])
        self.assertEqual(run.status, 0)
        self.assertEqual(run.stderr, b"")
        self.assertTrue(run.stdout.startswith(b"Usage: payload-verify [DIR]\n"),
                        run.stdout)
        usage = run.stdout
        run = self.run_verify(["--version"])
        self.assertEqual((run.status, run.stderr), (0, b""))
        self.assertEqual(run.stdout,
                         b"payload-verify %s\n" % project_version().encode())

        rows = [("unknown option", ["--bogus"],
                 b"unrecognized option '--bogus'"),
                ("short option", ["-r", "."], b"unrecognized option '-r'"),
                ("two directories", ["a", "b"], b"extra operand 'b'"),
                ("empty directory", [""], b"empty directory name")]
        for label, args, message in rows:
            with self.subTest(label):
                run = self.run_verify(args)
                self.assertEqual(run.stdout, b"")
                self.assertEqual(run.stderr,
                                 b"payload-verify: " + message + b"\n" + usage)
                self.assertEqual(run.status, 2)

    def test_unusable_directory_or_manifest(self):
        top = self.make_dir()
        make_tree(top, {"file": b"x", "empty/.keep": b"",
                        "dir_manifest/payload.json/x": b"",
                        "fifo_manifest/payload.json": FIFO,
                        "locked/payload.json": payload_e2e.EMPTY_MANIFEST},
                  modes={"locked/payload.json": 0o000})
        rows = [("no such directory", "gone",
                 "gone: cannot enter directory: No such file or directory"),
                ("a file", "file",
                 "file: cannot enter directory: Not a directory"),
                ("no manifest", "empty",
                 "empty/payload.json: cannot open: No such file or directory"),
                ("manifest is a directory", "dir_manifest",
                 "dir_manifest/payload.json: cannot open: not a regular file"),
                ("manifest is a FIFO", "fifo_manifest",
                 "fifo_manifest/payload.json: cannot open: not a regular file")]
        for label, directory, message in rows:
            with self.subTest(label):
                self.assert_refused(self.run_verify([directory], top), message)
        with self.subTest("unreadable manifest"):
            self.assert_refused(
                self.run_verify(["locked"], top, payload_e2e.DROP_DAC),
                "locked/payload.json: cannot open: Permission denied")

    def test_directory_argument_forms(self):
        top = self.make_dir()
        tree = os.path.join(top, "-tree")
        make_tree(tree, {"a": b"1", "sub/b": b"2"})
        self.run_payload(tree)
        expected = summary(2, 0, 0, 0)
        rows = [("default", [], tree), ("dot", ["."], tree),
                ("relative", ["--", "-tree"], top),
                ("trailing slash", ["--", "-tree/"], top),
                ("absolute", [tree], "/"),
                ("through a parent step", ["sub/../."], tree)]
        for label, args, cwd in rows:
            with self.subTest(label):
                self.assert_verify(self.run_verify(args, cwd), expected, 0)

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


class RoundTripTest(VerifyTestCase):
    """payload, then payload-verify on the same tree."""

    def unlisted_of(self, directory, manifest_text):
        """The files of the tree the manifest does not list (those payload
        could not read or record), from the reference walk."""
        listed = {os.fsencode(f["path"])
                  for f in json.loads(manifest_text)["files"]}
        return [p for p in walked_files(directory) if p not in listed]

    def expected_clean(self, directory, manifest_text):
        """Output for a tree that matches the manifest."""
        unlisted = self.unlisted_of(directory, manifest_text)
        checked = len(json.loads(manifest_text)["files"])
        return (b"".join(b"UNLISTED " + ref.shown(p) + b"\n"
                         for p in unlisted) +
                summary(checked, 0, 0, len(unlisted)))

    def test_fixtures(self):
        for label, files in payload_e2e.MANIFEST_FIXTURES:
            with self.subTest(label):
                directory = self.make_dir()
                make_tree(directory, files)
                self.run_payload(directory)
                manifest = os.path.join(directory, "payload.json")
                with open(manifest, "rb") as f:
                    text = f.read()
                expected = self.expected_clean(directory, text)
                self.assert_verify(self.run_verify([], directory), expected, 0)
                # The reference's manifest, and the same document laid out
                # by Python's json, are read the same way.
                self.assertEqual(ref.build(directory).text, text)
                with open(manifest, "w") as f:
                    json.dump(json.loads(text), f, indent=2,
                              ensure_ascii=True, sort_keys=False)
                self.assert_verify(self.run_verify([], directory), expected, 0)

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
        problems = sorted([(changed, b"FAILED "), (truncated, b"FAILED "),
                           (deleted, b"MISSING ")])
        return ([kind + ref.shown(p) + b"\n" for p, kind in problems] +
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
        self.assert_verify(self.run_verify([], directory), summary(6, 0, 0, 0),
                           0)
        lines = self.four_changes(directory, b"big.bin", b"tab\tname",
                                  "caf\u00e9/new\nline".encode(),
                                  b"d/\xff\x1b.txt")
        self.assertEqual(lines[1], b"MISSING caf\xc3\xa9/new\\x0aline\n")
        self.assertEqual(lines[2], b"FAILED tab\\x09name\n")
        self.assertEqual(lines[3], b"UNLISTED d/\\xff\\x1b.txt\n")
        expected = b"".join(lines) + summary(6, 2, 1, 1)
        self.assert_verify(self.run_verify([], directory), expected, 1)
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

    def test_links_are_followed_as_payload_follows_them(self):
        outside = self.make_dir()
        make_tree(outside, {"f": b"outside", "g": b"g"})
        directory = self.make_dir()
        make_tree(directory, {"real/a": b"a", "dir_link": Link("real"),
                              "file_link": Link("real/a"),
                              "out": Link(outside), "loop/up": Link("..")})
        self.run_payload(directory)
        with open(os.path.join(directory, "payload.json"), "rb") as f:
            text = f.read()
        self.assertIn(b'"out/f"', text)
        self.assert_verify(self.run_verify([], directory), summary(5, 0, 0, 0),
                           0)
        with open(os.path.join(outside, "f"), "ab") as f:
            f.write(b"!")
        os.remove(os.path.join(outside, "g"))
        self.assert_verify(self.run_verify([], directory),
                           b"FAILED out/f\nMISSING out/g\n" +
                           summary(5, 1, 1, 0), 1)

    def test_unreadable_files_are_missing(self):
        directory = self.make_dir()
        make_tree(directory, {"open": b"1", "closed": b"2", "sub/x": b"3",
                              "sub/y": b"4"})
        self.run_payload(directory)
        os.chmod(os.path.join(directory, "closed"), 0)
        os.chmod(os.path.join(directory, "sub"), 0)
        self.addCleanup(os.chmod, os.path.join(directory, "sub"), 0o755)
        run = self.run_verify([directory], "/", payload_e2e.DROP_DAC)
        self.assert_verify(run, b"MISSING closed\nMISSING sub/x\n"
                           b"MISSING sub/y\n" + summary(4, 0, 3, 0), 1)

    def test_open_file_limit(self):
        if EMULATOR:
            self.skipTest("an emulator keeps descriptors of its own below "
                          "the limit")
        directory = self.make_dir()
        layout = payload_e2e.descriptor_hungry_layout()
        make_tree(directory, layout)
        self.run_payload(directory)
        for limit in (32, 16, 8):
            with self.subTest(limit=limit):
                run = self.run_verify(
                    [directory], preexec_fn=lambda n=limit: resource.setrlimit(
                        resource.RLIMIT_NOFILE, (n, n)))
                self.assert_verify(run, summary(len(layout), 0, 0, 0), 0)

    def test_deeper_than_path_max(self):
        """A directory whose name needs more than 4096 bytes is walked from
        ".", as payload walks it."""
        top = self.make_dir()
        fd = payload_e2e.open_deep_directory(top)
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
                           b"UNLISTED gone\n" + summary(2, 0, 0, 1), 0)
        with open("sub/b.txt", "ab",
                  opener=lambda p, f: os.open(p, f, dir_fd=fd)) as f:
            f.write(b"!")
        self.assert_verify(self.run_verify([], top, **enter),
                           b"FAILED sub/b.txt\nUNLISTED gone\n" +
                           summary(2, 1, 0, 1), 1)

    def test_usr_include(self):
        if not os.path.isdir("/usr/include"):
            self.skipTest("no /usr/include")
        directory = self.make_dir()
        subprocess.run(["cp", "-a", "/usr/include/.", directory], check=True)
        self.run_payload(directory)
        with open(os.path.join(directory, "payload.json"), "rb") as f:
            text = f.read()
        unlisted = self.unlisted_of(directory, text)
        self.assert_verify(self.run_verify([], directory),
                           self.expected_clean(directory, text), 0)
        files = [os.fsencode(f["path"]) for f in json.loads(text)["files"]]
        self.assertGreater(len(files), 1000)
        sized = [p for p in files if os.path.getsize(
            os.path.join(os.fsencode(directory), p)) > 2]
        lines = self.four_changes(directory, sized[len(sized) // 3],
                                  sized[len(sized) // 2], sized[-1],
                                  b"added.h")
        unlisted = sorted(unlisted + [b"added.h"])
        expected = (b"".join(lines[:3]) +
                    b"".join(b"UNLISTED " + ref.shown(p) + b"\n"
                             for p in unlisted) +
                    summary(len(files), 2, 1, len(unlisted)))
        self.assert_verify(self.run_verify([], directory), expected, 1)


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

    def test_table(self):
        for label, text, message in HOSTILE_MANIFESTS:
            with self.subTest(label):
                self.check(text, message)

    def test_one_gib_of_garbage(self):
        """Files of 1 GiB and more, refused after a few bytes or, for an
        endless string, once it passes its bound; the peak memory stays
        far below the file's size."""
        garbage = pseudo_random(1 << 20, 7).replace(b"\0", b"\1")
        rows = [("zero bytes", GIB, b"", "not valid JSON: a NUL byte at "
                 "offset 0"),
                ("random bytes", GIB, b"\xa7" + garbage,
                 "not valid JSON at line 1, column 1: syntax error while "
                 "parsing value - invalid literal; last read: '\\xa7'"),
                ("an endless path", GIB,
                 b'{"files":[{"path":"' + b"a" * (2 << 20),
                 "holds a string longer than 1048576 bytes"),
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


def main():
    global PAYLOAD, VERIFY, EMULATOR
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--payload")
    parser.add_argument("--verify")
    parser.add_argument("--emulator", default="")
    args, rest = parser.parse_known_args()
    if args.payload:
        PAYLOAD = os.path.abspath(args.payload)
    if args.verify:
        VERIFY = os.path.abspath(args.verify)
    EMULATOR = payload_e2e.emulator_command(args.emulator)
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
