#!/usr/bin/env python3
"""End-to-end tests of the payload binary against reference_manifest.py.

Usage: e2e_test.py --payload PATH [--emulator PREFIX] [unittest arguments]

PREFIX runs a cross-built binary, e.g. "qemu-arm" (blank-separated words or a
CMake list separated by ";").
"""

import argparse
import base64
import errno
import fcntl
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TESTING = os.path.join(HERE, "..", "..", "..", "testing")
sys.path.insert(0, TESTING)
import reference_manifest as ref  # noqa: E402
import e2e_fixtures as fixtures  # noqa: E402
from e2e_fixtures import (DROP_DAC, EMPTY_MANIFEST, FIFO,  # noqa: E402,F401
                          MANIFEST_FIXTURES, SOCKET, STAGING_LOOK_ALIKES,
                          Link, Run,
                          descriptor_hungry_layout, emulator_command,
                          make_tree, open_deep_directory, pseudo_random,
                          reachable_copy, remove_tree, run_process)

ORACLE = os.path.join(TESTING, "reference_manifest.py")
PAYLOAD = None
EMULATOR = []
RUN_TIMEOUT = 120
SLOW_TIMEOUT = 900
LOG_PREFIX = re.compile(rb"^\[\d{4}/\d{6}:ERROR:[^()]+\(\d+\)\] ")

def payload_argv(wrapper=(), program=None):
    return list(wrapper) + EMULATOR + [program or PAYLOAD]


def sha256sum_roots(directory, relatives):
    """Root hash texts for files of at most one block, from coreutils."""
    roots = {}
    relatives = list(relatives)
    for start in range(0, len(relatives), 500):
        batch = relatives[start:start + 500]
        out = subprocess.run(["sha256sum", "--zero", "--"] + batch,
                             cwd=directory, check=True,
                             stdout=subprocess.PIPE).stdout
        records = out.split(b"\0")[:-1]
        assert len(records) == len(batch), (len(records), len(batch))
        for relative, record in zip(batch, records):
            digest = bytes.fromhex(record[:64].decode("ascii"))
            roots[relative] = base64.urlsafe_b64encode(digest).rstrip(b"=")
    return roots


class PayloadTestCase(unittest.TestCase):
    maxDiff = 20000

    def setUp(self):
        if PAYLOAD is None:
            self.skipTest("no --payload binary given")

    def make_full_tmpfs(self, old_manifest):
        """A small tmpfs holding old_manifest as payload.json, files whose
        manifest spans several pages, and a filler using up all space left;
        skips the test when no tmpfs can be mounted."""
        if os.geteuid() != 0:
            self.skipTest("mounting a tmpfs needs root")
        directory = self.make_dir()
        mounted = subprocess.run(
            ["mount", "-t", "tmpfs", "-o", "size=256k,mode=0700", "tmpfs",
             directory], stderr=subprocess.PIPE)
        if mounted.returncode != 0:
            self.skipTest("cannot mount a tmpfs: %s" % mounted.stderr.decode())
        self.addCleanup(subprocess.run, ["umount", "-l", directory])
        # Empty files cost no space but make the manifest span pages.
        make_tree(directory, {("f%03d" % i) + "x" * 150: b""
                              for i in range(60)})
        make_tree(directory, {"payload.json": old_manifest})
        filler = os.open(os.path.join(directory, "filler"),
                         os.O_WRONLY | os.O_CREAT, 0o644)
        try:
            while True:
                os.write(filler, b"\0" * 4096)
        except OSError as e:
            self.assertEqual(e.errno, errno.ENOSPC)
        finally:
            os.close(filler)
        return directory

    def make_dir(self):
        path = os.path.realpath(tempfile.mkdtemp(prefix="payload-e2e-"))
        self.addCleanup(remove_tree, path)
        return path

    def run_payload(self, cwd, wrapper=(), timeout=RUN_TIMEOUT, program=None,
                    **kwargs):
        """Runs payload (or program, a copy of it) in cwd."""
        run = run_process(payload_argv(wrapper, program), cwd, timeout,
                          **kwargs)
        if run is None:
            self.fail("payload did not finish within %d s in %s" %
                      (timeout, cwd))
        if run.status < 0:
            self.fail("payload was killed by signal %d; stderr:\n%s" %
                      (-run.status, run.stderr.decode("utf-8", "replace")))
        self.assertEqual(run.stdout, b"", "payload wrote to stdout")
        return run

    def reachable_payload(self):
        """A copy of payload that any user can run, wherever the build is."""
        return reachable_copy(PAYLOAD, self.make_dir())

    def oracle(self, directory, wrapper=()):
        """The reference result, computed with the privileges of wrapper."""
        if not wrapper:
            return ref.build(directory)
        run = run_process(list(wrapper) + [sys.executable, ORACLE, directory],
                          directory)
        self.assertIsNotNone(run, "the reference did not finish")
        self.assertEqual(run.status, 0, run.stderr)
        messages = run.stderr.split(b"\n")[:-1]
        return ref.Result(run.stdout, messages, None)

    def messages_of(self, run):
        if not run.stderr:
            return []
        lines = run.stderr.split(b"\n")
        self.assertEqual(lines[-1], b"", "stderr does not end in a newline")
        messages = []
        for line in lines[:-1]:
            match = LOG_PREFIX.match(line)
            self.assertIsNotNone(match, "line without log prefix: %r" % line)
            messages.append(line[match.end():])
        return messages

    def assert_same_text(self, actual, expected, what):
        fixtures.assert_same_text(self, actual, expected, what)

    def manifest_of(self, directory):
        with open(os.path.join(directory, "payload.json"), "rb") as f:
            return f.read()

    def assert_run_matches(self, directory, expected, run, status=1,
                           extra_messages=()):
        """payload.json, messages and status as the reference predicts."""
        self.assertEqual(self.messages_of(run),
                         list(expected.messages) + list(extra_messages))
        self.assertEqual(run.status, status, "exit status")
        if status == 1:
            self.assert_same_text(self.manifest_of(directory), expected.text,
                                  "payload.json")

    def check_reference(self, directory, expected):
        """Checks the reference text with parsers and hashes it did not
        write: Python's json and coreutils sha256sum."""
        files = json.loads(expected.text)["files"]
        self.assertEqual([f["path"] for f in files],
                         [rel.decode("utf-8") for rel, _ in expected.entries])
        small = [rel for rel, _ in expected.entries
                 if os.stat(os.path.join(directory, os.fsdecode(rel))).st_size
                 <= ref.BLOCK_SIZE]
        roots = sha256sum_roots(directory, small)
        for rel, root in expected.entries:
            if rel in roots:
                self.assertEqual(ref.encode_root_hash(root).encode(),
                                 roots[rel], rel)


class OracleTest(unittest.TestCase):
    """The reference against coreutils and Python's json decoder."""

    def test_tree_hash_matches_sha256sum_of_blocks_and_digests(self):
        cases = [("empty", 0), ("one byte", 1), ("one block", 4096),
                 ("two blocks", 4097), ("two whole blocks", 8192),
                 ("128 blocks", 128 * 4096),
                 ("129 blocks", 128 * 4096 + 1)]
        with tempfile.TemporaryDirectory() as tmp:
            for label, size in cases:
                with self.subTest(label):
                    data = pseudo_random(size, size)
                    path = os.path.join(tmp, "data")
                    with open(path, "wb") as f:
                        f.write(data)
                    with open(path, "rb") as f:
                        self.assertEqual(ref.tree_hash_stream(f),
                                         self._coreutils_tree_hash(tmp, data))
                    self.assertEqual(ref.tree_hash(data),
                                     self._coreutils_tree_hash(tmp, data))

    @staticmethod
    def _coreutils_tree_hash(tmp, data):
        def sha256sum(chunks):
            names = []
            for i, chunk in enumerate(chunks):
                names.append(os.path.join(tmp, "chunk%d" % i))
                with open(names[-1], "wb") as f:
                    f.write(chunk)
            out = subprocess.run(["sha256sum", "--"] + names, check=True,
                                 stdout=subprocess.PIPE).stdout
            return [bytes.fromhex(line[:64].decode())
                    for line in out.splitlines()]

        level = sha256sum([data[i:i + 4096]
                           for i in range(0, max(len(data), 1), 4096)])
        while len(level) > 1:
            level = sha256sum([b"".join(level[i:i + 128])
                               for i in range(0, len(level), 128)])
        return level[0]

    def test_empty_manifest_text(self):
        self.assertEqual(ref.manifest_text([]), EMPTY_MANIFEST)
        self.assertEqual(len(EMPTY_MANIFEST), 73)

    def test_json_escapes(self):
        rows = [("backspace", "\b", '"\\b"'), ("tab", "\t", '"\\t"'),
                ("line feed", "\n", '"\\n"'), ("form feed", "\f", '"\\f"'),
                ("carriage return", "\r", '"\\r"'), ("quote", '"', '"\\""'),
                ("less-than", "<", '"\\u003C"'), ("backslash", "\\", '"\\\\"'),
                ("line separator", "\u2028", '"\\u2028"'),
                ("paragraph separator", "\u2029", '"\\u2029"'),
                ("vertical tab", "\x0b", '"\\u000B"'),
                ("escape", "\x1b", '"\\u001B"'), ("nul", "\0", '"\\u0000"'),
                ("solidus", "/", '"/"'), ("delete", "\x7f", '"\x7f"'),
                ("next line", "\x85", '"\x85"'), ("e acute", "é", '"é"'),
                ("emoji", "\U0001F600", '"\U0001F600"')]
        for label, text, escaped in rows:
            with self.subTest(label):
                self.assertEqual(ref.escape_json_string(text), escaped)
                self.assertEqual(json.loads(escaped), text)

    def test_message_path_text(self):
        rows = [("plain", b"/t/./a.txt", b"/t/./a.txt"),
                ("backslash", b"a\\b", b"a\\\\b"),
                ("line feed", b"a\nb", b"a\\x0ab"),
                ("escape", b"\x1b", b"\\x1b"), ("delete", b"\x7f", b"\\x7f"),
                ("stray byte", b"\xff.txt", b"\\xff.txt"),
                ("truncated", b"\xe6\x97", b"\\xe6\\x97"),
                ("overlong", b"\xc0\xaf", b"\\xc0\\xaf"),
                ("surrogate", b"\xed\xa0\x80", b"\\xed\\xa0\\x80"),
                ("next line", "\x85".encode(), b"\\u0085"),
                ("line separator", "\u2028".encode(), b"\\u2028"),
                ("right-to-left override", "a\u202eb".encode(), b"a\\u202eb"),
                ("tag above U+FFFF", "\U000e0041".encode(), b"\\U000e0041"),
                ("utf-8 kept", "café日本😀".encode(), "café日本😀".encode())]
        for label, path, text in rows:
            with self.subTest(label):
                self.assertEqual(ref.shown(path), text)



class ManifestTest(PayloadTestCase):
    """Trees of small fixtures, each compared with the reference."""

    def test_fixtures(self):
        for label, layout in MANIFEST_FIXTURES:
            with self.subTest(label):
                directory = self.make_dir()
                make_tree(directory, layout)
                expected = self.oracle(directory)
                self.check_reference(directory, expected)
                self.assert_run_matches(directory, expected,
                                        self.run_payload(directory))

    def test_fixed_texts(self):
        directory = self.make_dir()
        self.assertEqual(self.run_payload(directory).status, 1)
        self.assertEqual(self.manifest_of(directory), EMPTY_MANIFEST)

        directory = self.make_dir()
        make_tree(directory, {"a.txt": b"hello\n"})
        root = sha256sum_roots(directory, [b"a.txt"])[b"a.txt"]
        self.assertEqual(self.run_payload(directory).status, 1)
        text = self.manifest_of(directory)
        self.assertEqual(text, b'{"block_size":4096,"files":[{"path":"a.txt",'
                         b'"root_hash":"' + root + b'"}],"format":"treehash",'
                         b'"hash_block_size":4096}')
        self.assertEqual(len(text), 147)

    def test_earlier_manifest_is_not_listed(self):
        directory = self.make_dir()
        make_tree(directory, {"payload.json": b"not a manifest", "a": b"a",
                              "sub/payload.json": b"listed"})
        expected = self.oracle(directory)
        self.assertEqual([rel for rel, _ in expected.entries],
                         [b"a", b"sub/payload.json"])
        self.assert_run_matches(directory, expected,
                                self.run_payload(directory))
        self.assert_run_matches(directory, expected,
                                self.run_payload(directory))

    def test_links_to_the_manifest_are_not_listed(self):
        """Every name of the earlier manifest is left out, so that two runs
        agree; a copy of it is listed."""
        directory = self.make_dir()
        make_tree(directory, {"a": b"a", "alias": Link("payload.json"),
                              "sub/m": Link("../payload.json"),
                              "sub/x": b"x"})
        self.assertEqual(self.run_payload(directory).status, 1)
        shutil.copy(os.path.join(directory, "payload.json"),
                    os.path.join(directory, "copy"))
        expected = self.oracle(directory)
        self.assertEqual([rel for rel, _ in expected.entries],
                         [b"a", b"copy", b"sub/x"])
        self.assert_run_matches(directory, expected,
                                self.run_payload(directory))
        self.assert_run_matches(directory, expected,
                                self.run_payload(directory))
        # A hard link is the manifest until the run replaces it.
        os.link(os.path.join(directory, "payload.json"),
                os.path.join(directory, "sub", "hard"))
        self.assert_run_matches(directory, expected,
                                self.run_payload(directory))

    def test_parent_step_above_the_tree(self):
        """A directory named like a parent step above the tree is none of
        the tree's business; below it, it still refuses its files."""
        top = self.make_dir()
        directory = os.path.join(top, "...", "t")
        make_tree(directory, {"a": b"a", "sub/b": b"b", ".../c": b"c"})
        expected = self.oracle(directory)
        self.assertEqual([rel for rel, _ in expected.entries],
                         [b"a", b"sub/b"])
        self.assertEqual(expected.messages, [
            b"Could not read " + os.fsencode(directory) + b"/./.../c"])
        self.assert_run_matches(directory, expected,
                                self.run_payload(directory))

    def test_stale_staging_file_is_removed_unlisted(self):
        """A run stopped just before renaming its staged manifest leaves it;
        the next run neither lists it nor keeps it."""
        if shutil.which("strace") is None or EMULATOR:
            self.skipTest("needs strace on a native binary")
        directory = self.make_dir()
        make_tree(directory, {"a": b"a", "sub/b": b"b",
                              # Not ours: in another directory, or another
                              # name.
                              "sub/.payload.json.tmp0123456789abcdef": b"s",
                              ".payload.json.tmp0123": b"short"})
        log = os.path.join(self.make_dir(), "strace.log")
        renames = "rename,renameat,renameat2"
        killed = run_process(payload_argv(
            ["strace", "-f", "-qq", "-o", log, "-e", "trace=" + renames,
             "-e", "inject=%s:signal=SIGKILL" % renames]), directory)
        with open(log, "rb") as f:
            self.assertRegex(f.read(), rb"rename.*= \?\n.*killed by SIGKILL")
        self.assertEqual(killed.status, -signal.SIGKILL)
        stale = [n for n in os.listdir(directory)
                 if n.startswith(".payload.json.tmp") and len(n) == 33]
        self.assertEqual(len(stale), 1, os.listdir(directory))
        expected = self.oracle(directory)
        self.assertEqual([rel for rel, _ in expected.entries],
                         [b".payload.json.tmp0123", b"a",
                          b"sub/.payload.json.tmp0123456789abcdef", b"sub/b"])
        self.assert_run_matches(directory, expected,
                                self.run_payload(directory))
        self.assertNotIn(stale[0], os.listdir(directory))

    def test_only_own_staging_files_are_left_out(self):
        """In the root, a regular file named exactly as payload stages its
        manifest is left out: removed when no run holds it, kept while one
        does. Every look-alike is the user's, kept and listed."""
        directory = self.make_dir()
        stale = ".payload.json.tmp3333333333333333"
        held = ".payload.json.tmp4444444444444444"
        make_tree(directory, dict(STAGING_LOOK_ALIKES, a=b"a",
                                  **{stale: b"s", held: b"h"}))
        with open(os.path.join(directory, held), "rb") as holder:
            fcntl.flock(holder, fcntl.LOCK_EX)
            expected = self.oracle(directory)
            self.assertEqual(
                [rel for rel, _ in expected.entries],
                sorted([b"a"] + [os.fsencode(p) for p in STAGING_LOOK_ALIKES]))
            self.assert_run_matches(directory, expected,
                                    self.run_payload(directory))
        for path in STAGING_LOOK_ALIKES:
            self.assertTrue(os.path.lexists(os.path.join(directory, path)),
                            path)
        names = os.listdir(directory)
        self.assertIn(held, names)
        self.assertNotIn(stale, names)

    def test_manifest_file_mode(self):
        directory = self.make_dir()
        self.assertEqual(self.run_payload(directory).status, 1)
        path = os.path.join(directory, "payload.json")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o644,
                         "a new manifest is 0666 less the umask 022")
        os.chmod(path, 0o640)
        self.assertEqual(self.run_payload(directory).status, 1)
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o640,
                         "an existing manifest keeps its mode")


PERMISSION_FIXTURES = [
    ("unreadable file", {"a": b"a", "locked.txt": b"secret", "z": b"z"},
     {"locked.txt": 0o000}),
    ("unreadable directory", {"a": b"a", "locked/inner": b"i", "z": b"z"},
     {"locked": 0o000}),
    ("directory without search permission",
     {"noexec/f": b"f", "noexec/g/h": b"h", "x": b"x"}, {"noexec": 0o644}),
    ("files and directories merged in path order",
     {"j": b"j", "k/in": b"1", "k-": b"2", "k.txt/in": b"3", "l": b"l"},
     {"j": 0o000, "k": 0o000, "k-": 0o000, "k.txt": 0o000}),
    ("unreadable current directory", {"a": b"a"}, {".": 0o300}),
]


class PermissionTest(PayloadTestCase):
    """Permission failures, with payload and the reference both run without
    the privilege to ignore file permissions."""

    @classmethod
    def setUpClass(cls):
        cls.wrapper = []
        if os.geteuid() != 0:
            return
        if shutil.which("capsh") is None:
            raise unittest.SkipTest("running as root and capsh is missing")
        with tempfile.TemporaryDirectory() as tmp:
            probe = os.path.join(tmp, "probe")
            open(probe, "w").close()
            os.chmod(probe, 0)
            if subprocess.run(DROP_DAC + ["cat", probe],
                              stderr=subprocess.DEVNULL).returncode == 0:
                raise unittest.SkipTest("capsh cannot drop the root override")
        cls.wrapper = DROP_DAC

    def test_fixtures(self):
        for label, layout, modes in PERMISSION_FIXTURES:
            with self.subTest(label):
                directory = self.make_dir()
                make_tree(directory, layout, modes)
                expected = self.oracle(directory, self.wrapper)
                self.assertTrue(expected.messages, "nothing was refused")
                self.assert_run_matches(
                    directory, expected,
                    self.run_payload(directory, self.wrapper))


class ParallelismTest(PayloadTestCase):
    """The manifest and the messages do not depend on how many processors
    the run may use."""

    def test_one_processor_and_all_give_the_same_bytes(self):
        if shutil.which("taskset") is None:
            self.skipTest("taskset is missing")
        directory = self.make_dir()
        layout = {"fifo": FIFO, b"bad\xff.txt": b"x", "dangling": Link("nowhere"),
                "...": b"dots", "locked/inner": b"i", "secret": b"s",
                # Large enough to be split across workers, with a tail.
                "big.bin": pseudo_random(20 * 128 * 4096 + 12345, 7)}
        for d in range(40):
            for f in range(8):
                layout["d%02d/f%d" % (d, f)] = pseudo_random(97 * f + d, d)
        make_tree(directory, layout, {"locked": 0o000, "secret": 0o000})
        wrapper = []
        if os.geteuid() == 0 and shutil.which("capsh") is not None:
            wrapper = DROP_DAC
        expected = self.oracle(directory, wrapper)
        everywhere = self.run_payload(directory, wrapper)
        self.assert_run_matches(directory, expected, everywhere)
        one = self.run_payload(directory, ["taskset", "-c", "0"] + wrapper)
        self.assert_run_matches(directory, expected, one)
        self.assertEqual(self.messages_of(one), self.messages_of(everywhere))


    def test_a_lone_large_file_is_shared(self):
        """Workers left without files of their own wait while a file whose
        size is not known yet may still be shared, rather than leave it to
        the one that opened it."""
        if (shutil.which("strace") is None or shutil.which("taskset") is None
                or EMULATOR or len(os.sched_getaffinity(0)) < 2):
            self.skipTest("needs strace, taskset and two processors")
        directory = self.make_dir()
        make_tree(directory, {"big.bin": pseudo_random(20 * 128 * 4096 + 5, 3)})
        expected = self.oracle(directory)
        log = os.path.join(self.make_dir(), "strace.log")
        cpus = ",".join(str(c) for c in sorted(os.sched_getaffinity(0))[:2])
        run = self.run_payload(directory, [
            "strace", "-f", "-qq", "-o", log, "-e", "trace=openat",
            "taskset", "-c", cpus])
        self.assert_run_matches(directory, expected, run)
        with open(log, "rb") as f:
            # The second worker's own way into the first one's descriptor.
            self.assertIn(b"/proc/self/task/", f.read())


def error_writing(text):
    return b"Error writing payload.json ; write result:-1 expected:%d" % len(
        text)


class WriteFailureTest(PayloadTestCase):
    """A manifest that cannot be written: status 0, the message with the
    manifest's true length, an old manifest intact and no file left over."""

    def assert_failed_write(self, directory, expected, run, old_manifest):
        self.assert_run_matches(directory, expected, run, status=0,
                                extra_messages=[error_writing(expected.text)])
        if old_manifest is not None:
            self.assertEqual(self.manifest_of(directory), old_manifest,
                             "the old manifest was changed")

    def test_output_path_is_a_directory(self):
        directory = self.make_dir()
        make_tree(directory, {"payload.json/inner": b"i", "a": b"a"})
        before = sorted(os.listdir(directory))
        expected = self.oracle(directory)
        self.assertEqual([rel for rel, _ in expected.entries],
                         [b"a", b"payload.json/inner"])
        self.assert_failed_write(directory, expected,
                                 self.run_payload(directory), None)
        self.assertEqual(sorted(os.listdir(directory)), before)
        self.assertEqual(os.listdir(os.path.join(directory, "payload.json")),
                         ["inner"])

    def test_full_file_system_keeps_old_manifest(self):
        old = b"old manifest\n"
        directory = self.make_full_tmpfs(old)
        before = sorted(os.listdir(directory))
        expected = self.oracle(directory)
        self.assertGreater(len(expected.text), 3 * 4096)
        self.assert_failed_write(directory, expected,
                                 self.run_payload(directory), old)
        self.assertEqual(sorted(os.listdir(directory)), before)

    def test_failed_rename_keeps_old_manifest(self):
        if shutil.which("strace") is None:
            self.skipTest("strace is missing")
        directory = self.make_dir()
        make_tree(directory, {"a": b"a", "sub/b": b"b"})
        old = b"old manifest\n"
        make_tree(directory, {"payload.json": old})
        before = sorted(os.listdir(directory))
        expected = self.oracle(directory)
        log = os.path.join(self.make_dir(), "strace.log")
        renames = "rename,renameat,renameat2"
        run = self.run_payload(
            directory, ["strace", "-f", "-qq", "-o", log, "-e",
                        "trace=" + renames, "-e",
                        "inject=%s:error=EIO" % renames])
        with open(log, "rb") as f:
            if b"(INJECTED)" not in f.read():
                self.skipTest("payload does not write through a rename")
        self.assert_failed_write(directory, expected, run, old)
        self.assertEqual(sorted(os.listdir(directory)), before)


class WorkingDirectoryTest(PayloadTestCase):
    """Current directories that are hard to name."""

    def test_deeper_than_path_max(self):
        top = self.make_dir()
        fd = open_deep_directory(top)
        self.addCleanup(os.close, fd)
        saved = os.open(".", os.O_PATH | os.O_DIRECTORY)
        try:
            os.fchdir(fd)
            make_tree(".", {"a.txt": b"a", "sub/b.txt": b"b",
                            "gone": Link("missing"), "payload.json": b"old"})
        finally:
            os.fchdir(saved)
            os.close(saved)
        expected = ref.build(fd)
        unnamed = ref.build(fd, cwd_relative=True)
        self.assertEqual([rel for rel, _ in expected.entries],
                         [b"a.txt", b"sub/b.txt"])
        self.assertEqual(expected.text, unnamed.text)
        run = self.run_payload(top, preexec_fn=lambda: os.fchdir(fd),
                               pass_fds=[fd])
        # A current directory whose name needs more than 4096 bytes is not
        # named: the walk runs from "." and messages show paths below it.
        self.assertEqual(self.messages_of(run), unnamed.messages)
        self.assertEqual(unnamed.messages, [b"Could not read gone"])
        self.assertEqual(run.status, 1)
        with open("payload.json", "rb",
                  opener=lambda p, f: os.open(p, f, dir_fd=fd)) as f:
            self.assert_same_text(f.read(), expected.text, "payload.json")

    def test_deleted(self):
        directory = self.make_dir()
        saved = os.open(".", os.O_PATH | os.O_DIRECTORY)
        try:
            os.chdir(directory)
            os.rmdir(directory)
            expected = ref.build(".")
        finally:
            os.fchdir(saved)
            os.close(saved)
        self.assertEqual(expected.text, EMPTY_MANIFEST)
        os.mkdir(directory)
        run = self.run_payload(directory,
                               preexec_fn=lambda: os.rmdir(directory))
        self.assert_run_matches(directory, expected, run, status=0,
                                extra_messages=[error_writing(expected.text)])


class ReadOnlyManifestTest(PayloadTestCase):
    """A manifest we may not write is refused as an open for writing would
    refuse it, though its directory would let it be replaced; root may
    write it."""

    def test_read_only_manifest(self):
        if os.geteuid() == 0 and shutil.which("capsh") is None:
            self.skipTest("running as root and capsh is missing")
        old = b"old manifest\n"
        for label, wrapper, replaced in (
                ("without the override", DROP_DAC, False),
                ("as root", [], True)):
            if os.geteuid() != 0 and replaced:
                continue
            with self.subTest(label):
                directory = self.make_dir()
                make_tree(directory, {"a": b"a", "payload.json": old},
                          {"payload.json": 0o444})
                expected = self.oracle(directory)
                run = self.run_payload(
                    directory, wrapper if os.geteuid() == 0 else [])
                if replaced:
                    self.assert_run_matches(directory, expected, run)
                else:
                    self.assert_run_matches(
                        directory, expected, run, status=0,
                        extra_messages=[error_writing(expected.text)])
                    self.assertEqual(self.manifest_of(directory), old)
                self.assertEqual(sorted(os.listdir(directory)),
                                 ["a", "payload.json"])


class RealTreeTest(PayloadTestCase):
    """/usr/include, a tree that nobody here wrote."""

    def test_usr_include(self):
        if not os.path.isdir("/usr/include"):
            self.skipTest("no /usr/include")
        directory = self.make_dir()
        subprocess.run(["cp", "-a", "/usr/include", directory], check=True)
        expected = self.oracle(directory)
        self.assertGreater(len(expected.entries), 100)
        self.check_reference(directory, expected)
        self.assert_run_matches(directory, expected,
                                self.run_payload(directory,
                                                 timeout=SLOW_TIMEOUT))
        subprocess.run([sys.executable, "-m", "json.tool",
                        os.path.join(directory, "payload.json")], check=True,
                       stdout=subprocess.DEVNULL)


class LargeFileTest(PayloadTestCase):
    """A sparse 3 GiB file: offsets past 2 GiB, three levels of the tree and
    contents that are never held whole in memory."""

    def test_sparse_file(self):
        directory = self.make_dir()
        path = os.path.join(directory, "big")
        with open(path, "wb") as f:
            f.truncate(3 << 30)
            for offset in (0, 4095, 128 * 4096, (2 << 30) + 5, (3 << 30) - 1):
                f.seek(offset)
                f.write(b"\x5a")
        expected = self.oracle(directory)
        self.assertEqual(len(expected.entries), 1)
        time_binary = "/usr/bin/time"
        measure = not EMULATOR and os.access(time_binary, os.X_OK)
        report = os.path.join(self.make_dir(), "time.txt")
        wrapper = [time_binary, "-v", "-o", report] if measure else []
        self.assert_run_matches(directory, expected,
                                self.run_payload(directory, wrapper,
                                                 timeout=SLOW_TIMEOUT))
        if not measure:
            self.skipTest("hash checked; peak memory not measured")
        with open(report) as f:
            kib = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)",
                                f.read()).group(1))
        self.assertLess(kib, 64 * 1024, "peak resident set size in KiB")


def main():
    global PAYLOAD, EMULATOR
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--payload")
    parser.add_argument("--emulator", default="")
    args, rest = parser.parse_known_args()
    if args.payload:
        PAYLOAD = os.path.abspath(args.payload)
    EMULATOR = emulator_command(args.emulator)
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
