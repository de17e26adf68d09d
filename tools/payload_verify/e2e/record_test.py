#!/usr/bin/env python3
"""End-to-end tests of payload-verify --record against payload and the
Python reference.

Usage: record_test.py --payload PATH --verify PATH [--emulator PREFIX]
                      [unittest arguments]

PREFIX runs cross-built binaries, e.g. "qemu-arm" (blank-separated words or a
CMake list separated by ";").
"""

import argparse
import json
import os
import pwd
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
TESTING = os.path.join(REPO, "testing")
sys.path.insert(0, TESTING)
sys.path.insert(0, HERE)
import e2e_fixtures as fixtures  # noqa: E402
import reference_manifest as ref  # noqa: E402
import verify_test as vt  # noqa: E402
from e2e_fixtures import (FIFO, STAGING_LOOK_ALIKES, Link,  # noqa: E402
                          make_tree, pseudo_random)

RUN_TIMEOUT = 300
TRY_HELP = b"Try 'payload-verify --help' for more information.\n"

# The reference run in a process of its own, so that it has the privileges
# of the tool it predicts: argv[1] the testing folder, argv[2] the tree,
# argv[3] "payload" for what payload writes there, "elsewhere" for a record
# written outside the tree, which lists the tree's payload.json as any other
# file (payload's staging files are still left out).
REFERENCE_SNIPPET = r'''
import sys
sys.path.insert(0, sys.argv[1])
import reference_manifest as ref
if sys.argv[3] == "elsewhere":
    ref.OUTPUT_NAME = b""
result = ref.build(sys.argv[2])
sys.stdout.buffer.write(result.text)
sys.stderr.buffer.write(b"".join(m + b"\n" for m in result.messages))
'''

RECORD_LINE = re.compile(
    rb"^payload-verify: (.*): (name is not UTF-8|not a regular file|"
    rb"cannot be read(?:: .*)?|directory cannot be listed)$")


def make_deep_tree(top, depth, name_length):
    """A chain of `depth` directories with names of name_length bytes below
    top, files at every fifth level and a link up at the bottom; built
    descriptor-relative, since its paths are longer than PATH_MAX."""
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for level in range(depth):
            if level % 5 == 0:
                file_fd = os.open("f%d" % level, os.O_WRONLY | os.O_CREAT,
                                  0o644, dir_fd=fd)
                os.write(file_fd, pseudo_random(level * 10, level))
                os.close(file_fd)
            name = ("%03d" % level).ljust(name_length, "d")
            os.mkdir(name, dir_fd=fd)
            deeper = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = deeper
        os.symlink("../" * 3, "up", dir_fd=fd)
    finally:
        os.close(fd)


def cycles_and_chains(top):
    return fixtures.link_cycles_and_chains(top, 3)


def names_of_every_byte():
    every = bytes(b for b in range(1, 256) if b != ord("/"))
    layout = {bytes([b]): bytes([b]) for b in every if b != ord(".")}
    layout[every] = b"every byte"
    layout[b"dir\x80/inside"] = b"below a name that is not UTF-8"
    return layout


FAULT_TREE = {
    "a.txt": b"a\n", "empty": b"", "sub/b.bin": pseudo_random(70000, 1),
    "sub/deeper/c": pseudo_random(4097, 2), "link": Link("sub/b.bin"),
    "big.bin": pseudo_random(9 * 128 * 4096 + 77, 3),
}

OLD_MANIFEST = b'{"block_size":4096,"files":[],"format":"treehash",' \
               b'"hash_block_size":4096}'

# (label, layout or a function of the tree's path giving one, modes, whether
# permissions must stop the tools). Every tree the e2e and fault tests build
# for payload, in small.
TREES = [(label, layout, None, False)
         for label, layout in fixtures.MANIFEST_FIXTURES] + [
    ("fault tree", FAULT_TREE, None, False),
    ("names of every byte", names_of_every_byte(), None, False),
    ("link cycles and chains", cycles_and_chains, None, False),
    ("deeper than PATH_MAX", "deep", None, False),
    ("an existing payload.json, linked",
     {"a": b"a", "payload.json": OLD_MANIFEST, "sub/soft": Link(
         "../payload.json"), "z": b"z"}, None, False),
    ("an earlier staging file and its look-alikes",
     dict(STAGING_LOOK_ALIKES, a=b"a",
          **{".payload.json.tmp0123456789abcdef": b"stale"}), None, False),
    ("unreadable file", {"a": b"a", "locked.txt": b"secret", "z": b"z"},
     {"locked.txt": 0o000}, True),
    ("unreadable directory", {"a": b"a", "locked/inner": b"i", "z": b"z"},
     {"locked": 0o000}, True),
    ("directory without search permission",
     {"noexec/f": b"f", "noexec/g/h": b"h", "x": b"x"}, {"noexec": 0o644},
     True),
    ("files and directories merged in path order",
     {"j": b"j", "k/in": b"1", "k-": b"2", "k.txt/in": b"3", "l": b"l"},
     {"j": 0o000, "k": 0o000, "k-": 0o000, "k.txt": 0o000}, True),
    ("unreadable tree", {"a": b"a"}, {".": 0o300}, True),
]


class RecordTestCase(vt.VerifyTestCase):
    def assert_same_text(self, actual, expected, what):
        fixtures.assert_same_text(self, actual, expected, what)

    def reference(self, directory, where, wrapper=()):
        """ref.Result of the reference for the tree, as payload writes it
        there ("payload") or as a record written elsewhere ("elsewhere")."""
        run = fixtures.run_process(
            list(wrapper) + [sys.executable, "-c", REFERENCE_SNIPPET,
                             TESTING, directory, where], directory)
        self.assertIsNotNone(run, "the reference did not finish")
        self.assertEqual(run.status, 0, run.stderr)
        return ref.Result(run.stdout, run.stderr.split(b"\n")[:-1], None)

    def expected_lines(self, directory, messages):
        """(path shown below the tree, kind) of each of the reference's
        messages: "record" for a name, "read" for the rest."""
        prefix = ref.shown(os.fsencode(directory) + b"/.")
        lines = []
        for message in messages:
            kind = "record" if message.startswith(b"Could not record ") \
                else "read"
            path = message[len(b"Could not %s " % kind.encode()):]
            self.assertTrue(path.startswith(prefix), message)
            tail = path[len(prefix):]
            lines.append((tail[1:] if tail else b".", kind))
        return lines

    def record_lines(self, stderr):
        """The same of a record's lines on standard error."""
        lines = []
        for line in stderr.split(b"\n")[:-1]:
            match = RECORD_LINE.match(line)
            self.assertIsNotNone(match, line)
            lines.append((match.group(1),
                          "record" if match.group(2).startswith(b"name")
                          else "read"))
        return lines

    def record(self, args, wrapper=(), **kwargs):
        return self.run_binary(
            self.verify_argv(["--record"] + list(args), wrapper), "/",
            **kwargs)

    def assert_checks_clean(self, record_path, directory, wrapper=(),
                            argv=None):
        """payload-verify -m RECORD DIR (under wrapper, or argv: the whole
        command when it is not the default binary): status 0, every entry
        checked, no FAILED, MISSING, MOVED or UNLISTED line."""
        with open(record_path, "rb") as f:
            count = len(json.loads(f.read())["files"])
        args = ["-m", record_path, directory]
        run = (self.run_verify(args, "/", wrapper) if argv is None else
               self.run_binary(list(argv) + [os.fsencode(a) for a in args],
                               "/"))
        self.assertEqual(run.stderr, b"")
        self.assertEqual(run.status, 0, run.stdout)
        lines = run.stdout.split(b"\n")[:-1]
        for line in lines[:-1]:
            self.assertTrue(line.startswith(b"SKIPPED "), line)
        self.assertTrue(lines[-1].startswith(b"%d file" % count), lines[-1])

    def drop_dac(self):
        wrapper = self.need_drop_dac()
        if wrapper and subprocess.run(
                wrapper + ["cat", "/proc/self/status"],
                stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL).returncode != 0:
            self.skipTest("capsh cannot drop the root override")
        return wrapper


class RecordTableTest(RecordTestCase):
    """For every tree: --record to standard output is what the reference
    predicts for a record kept elsewhere and checks clean with -m; payload's
    manifest differs from it only by the tree's own payload.json (and links
    to it); --record -o DIR/payload.json DIR writes payload's exact bytes."""

    def test_trees(self):
        for label, layout, modes, permissions in TREES:
            with self.subTest(label):
                wrapper = self.drop_dac() if permissions else []
                self.one_tree(label, layout, modes, wrapper)

    def test_tree_manifest_checked_against_a_record(self):
        """Against a record kept elsewhere, the tree's payload.json is a
        file of the tree: checked when listed (FAILED once payload wrote it
        again), never UNLISTED when not."""
        directory = self.make_dir()
        make_tree(directory, {"a": b"a", "payload.json": OLD_MANIFEST})
        record = os.path.join(self.make_dir(), "record.json")
        run = self.record(["-o", record, directory])
        self.assertEqual((run.status, run.stderr), (0, b""))
        self.assert_checks_clean(record, directory)
        self.run_payload(directory)
        run = self.run_verify(["-m", record, directory], "/")
        self.assert_verify(run, b"FAILED payload.json\twritten since the "
                           b"manifest\n" + vt.summary(2, failed=1), 1)
        # payload's own manifest, kept elsewhere, does not list it.
        kept = os.path.join(self.make_dir(), "kept.json")
        shutil.copy(os.path.join(directory, "payload.json"), kept)
        run = self.run_verify(["--strict", "-m", kept, directory], "/")
        self.assert_verify(run, vt.summary(1), 0)

    def one_tree(self, label, layout, modes, wrapper):
        directory = self.make_dir()
        if layout == "deep":
            make_deep_tree(directory, 40, 200)
        else:
            make_tree(directory, layout(directory) if callable(layout)
                      else layout, modes)
        out = self.make_dir()
        elsewhere = self.reference(directory, "elsewhere", wrapper)
        # To standard output.
        run = self.record([directory], wrapper)
        self.assert_same_text(run.stdout, elsewhere.text, label)
        self.assertEqual(self.record_lines(run.stderr),
                         self.expected_lines(directory, elsewhere.messages))
        self.assertEqual(run.status, 1 if elsewhere.messages else 0)
        record = os.path.join(out, "record.json")
        with open(record, "wb") as f:
            f.write(run.stdout)
        self.assert_checks_clean(record, directory, wrapper)
        # payload's manifest, as the reference predicts it: the record's
        # entries but those of the tree's payload.json under its names.
        payload_run = self.run_binary(vt.EMULATOR + [vt.PAYLOAD] if not
                                      wrapper else wrapper + vt.EMULATOR +
                                      [vt.PAYLOAD], directory)
        self.assertEqual(payload_run.status, 1, payload_run.stderr)
        manifest = self.manifest_of(directory)
        self.assert_same_text(
            manifest, self.reference(directory, "payload", wrapper).text,
            label + ": payload")
        own = [entry for entry in json.loads(run.stdout)["files"]
               if entry not in json.loads(manifest)["files"]]
        old = os.path.join(directory, "payload.json")
        for entry in own:
            path = os.path.join(directory, entry["path"])
            self.assertTrue(os.path.samefile(path, old) or
                            entry["path"] == "payload.json", entry)
        self.assertEqual(len(json.loads(run.stdout)["files"]) - len(own),
                         len(json.loads(manifest)["files"]))
        # Into the tree, as payload writes: the same bytes, messages and
        # status.
        os.unlink(old)
        with open(old, "wb") as f:
            f.write(OLD_MANIFEST)
        expected = self.reference(directory, "payload", wrapper)
        run = self.record(["-o", old, directory], wrapper)
        self.assertEqual(run.stdout, b"")
        self.assertEqual(self.record_lines(run.stderr),
                         self.expected_lines(directory, expected.messages))
        self.assertEqual(run.status, 1 if expected.messages else 0)
        self.assert_same_text(self.manifest_of(directory), manifest,
                              label + ": -o DIR/payload.json")
        self.assert_checks_clean(old, directory, wrapper)


class RecordStatusTest(RecordTestCase):
    """Exit statuses: 0 written whole, 1 written without some files (each
    named with its reason), 2 nothing written (one line); a FILE that
    could not be written is as it was, and no staging file is left."""

    OLD = b"the previous record\n"

    def setUp(self):
        super().setUp()
        self.tree = self.make_dir()
        make_tree(self.tree, {"a": b"a", "sub/b": b"b"})
        self.out = self.make_dir()
        self.file = os.path.join(self.out, "record.json")
        with open(self.file, "wb") as f:
            f.write(self.OLD)
        self.expected = self.reference(self.tree, "elsewhere").text

    def assert_untouched(self, run, message):
        """Status 2, the one line, and FILE and its directory as they were."""
        self.assertEqual(run.stdout, b"")
        self.assertEqual(run.stderr.decode("utf-8", "backslashreplace"),
                         "payload-verify: %s\n" % message)
        self.assertEqual(run.status, 2)
        with open(self.file, "rb") as f:
            self.assertEqual(f.read(), self.OLD)
        self.assertEqual(os.listdir(self.out), ["record.json"])

    def large_tree(self, files):
        names = {"f%05d%s" % (i, "x" * 200): b"%d" % i for i in range(files)}
        make_tree(self.tree, names)
        return self.reference(self.tree, "elsewhere").text

    def test_written_whole(self):
        for label, args in [("standard output", []),
                            ("-o -", ["-o", "-"]),
                            ("--output=-", ["--output=-"])]:
            with self.subTest(label):
                run = self.record(args + [self.tree])
                self.assertEqual((run.status, run.stderr), (0, b""))
                self.assert_same_text(run.stdout, self.expected, label)
        for label, args in [("-o FILE", ["-o", self.file]),
                            ("--output=FILE", ["--output=" + self.file]),
                            ("-oFILE", ["-o" + self.file])]:
            with self.subTest(label):
                run = self.record(args + [self.tree])
                self.assertEqual((run.status, run.stdout, run.stderr),
                                 (0, b"", b""))
                with open(self.file, "rb") as f:
                    self.assert_same_text(f.read(), self.expected, label)
                self.assertEqual(os.listdir(self.out), ["record.json"])
        with self.subTest("DIR defaults to the working directory"):
            run = self.run_binary(self.verify_argv(["--record"]), self.tree)
            self.assertEqual((run.status, run.stderr), (0, b""))
            self.assert_same_text(run.stdout, self.expected, "DIR .")

    def test_written_without_some_files(self):
        """Each file left out named once, with its reason, in path order."""
        wrapper = self.drop_dac()
        make_tree(self.tree, {"fifo": FIFO, b"bad\xff": b"x",
                              "dangling": Link("nowhere"),
                              "locked.txt": b"secret", "locked/in": b"i"},
                  {"locked.txt": 0o000, "locked": 0o000})
        expected = self.reference(self.tree, "elsewhere", wrapper).text
        lines = (b"payload-verify: bad\\xff: name is not UTF-8\n"
                 b"payload-verify: dangling: cannot be read: No such file "
                 b"or directory\n"
                 b"payload-verify: fifo: not a regular file\n"
                 b"payload-verify: locked: directory cannot be listed\n"
                 b"payload-verify: locked.txt: cannot be read: Permission "
                 b"denied\n")
        for label, args in [("standard output", []), ("-o", ["-o", self.file])]:
            with self.subTest(label):
                run = self.record(args + [self.tree], wrapper)
                self.assertEqual((run.status, run.stderr), (1, lines))
                if args:
                    with open(self.file, "rb") as f:
                        written = f.read()
                else:
                    written = run.stdout
                self.assert_same_text(written, expected, label)

    def test_usage_errors(self):
        cases = [
            (["-m", "x.json"], "--record takes no --manifest"),
            (["--hash"], "--record takes no --hash"),
            (["--compare"], "--record takes no --compare"),
            (["-k", "key.pub"], "--record takes no --key"),
            (["--json"], "--record takes no --json"),
            (["--strict"], "--record takes no --strict"),
            (["-q"], "--record takes no --quiet"),
            (["--status"], "--record takes no --status"),
            (["--ignore-missing"], "--record takes no --ignore-missing"),
            (["DIR", "PATH"], "--record takes one DIR and no PATH: 'PATH'"),
            (["-o", ""], "empty output file name"),
            (["-o"], "option '-o' requires an argument"),
            ([""], "empty directory name"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                run = self.record(args)
                self.assertEqual((run.status, run.stdout), (2, b""))
                self.assertEqual(run.stderr, b"payload-verify: %s\n%s" %
                                 (message.encode(), TRY_HELP))
        with self.subTest("-o without --record"):
            run = self.run_verify(["-o", self.file, self.tree])
            self.assertEqual(
                (run.status, run.stdout, run.stderr),
                (2, b"", b"payload-verify: --output needs --record\n" +
                 TRY_HELP))

    def test_nothing_written(self):
        missing = os.path.join(self.out, "missing")
        cases = [
            ("DIR missing", ["-o", self.file, missing],
             "%s: cannot enter directory: No such file or directory" %
             missing),
            ("DIR a file", ["-o", self.file, self.file],
             "%s: cannot enter directory: Not a directory" % self.file),
            ("-o DIR", ["-o", self.out, self.tree],
             "%s: cannot write: Is a directory" % self.out),
            ("-o DIR/", ["-o", self.out + "/", self.tree],
             "%s/: cannot write: Is a directory" % self.out),
            ("-o the tree", ["-o", self.tree, self.tree],
             "%s: cannot write: Is a directory" % self.tree),
            ("-o in a missing directory",
             ["-o", os.path.join(missing, "r.json"), self.tree],
             "%s/r.json: cannot write: No such file or directory" % missing),
        ]
        for label, args, message in cases:
            with self.subTest(label):
                self.assert_untouched(self.record(args), message)
        with self.subTest("standard output to a missing DIR"):
            run = self.record([missing])
            self.assertEqual((run.status, run.stdout, run.stderr), (
                2, b"", b"payload-verify: %s: cannot enter directory: No such "
                b"file or directory\n" % os.fsencode(missing)))

    def test_output_naming_a_file_of_the_tree(self):
        """A file of the tree other than DIR/payload.json, and not an
        earlier record, is refused before anything is read: replacing it
        would lose it, and the record could not list it. A new file inside
        DIR, and DIR/payload.json, are the record's own, left out with their
        staging files, and replaced when recorded again."""
        inside = os.path.join(self.tree, "sub", "b")
        run = self.record(["-o", inside, self.tree])
        self.assertEqual((run.status, run.stdout), (2, b""))
        self.assertEqual(run.stderr, (
            "payload-verify: %s: is a file of the tree being recorded and "
            "holds no manifest; write the record outside the tree, to a new "
            "file, or as %s/payload.json\n" %
            (inside, self.tree)).encode())
        with open(inside, "rb") as f:
            self.assertEqual(f.read(), b"b")
        for name in ("sub/new.json", "payload.json"):
            with self.subTest(name):
                target = os.path.join(self.tree, name)
                stale = os.path.join(os.path.dirname(target), "." +
                                     os.path.basename(target) +
                                     ".tmp0123456789abcdef")
                with open(stale, "wb") as f:
                    f.write(b"left by a run that was stopped")
                for _ in range(2):
                    run = self.record(["-o", target, self.tree])
                    self.assertEqual((run.status, run.stderr), (0, b""))
                    with open(target, "rb") as f:
                        self.assert_same_text(f.read(), self.expected, name)
                self.assertFalse(os.path.exists(stale))
                os.unlink(target)

    def test_output_in_a_read_only_directory(self):
        wrapper = self.drop_dac()
        os.chmod(self.out, 0o555)
        self.addCleanup(os.chmod, self.out, 0o700)
        run = self.record(["-o", self.file, self.tree], wrapper)
        self.assert_untouched(run, "%s: cannot write: Permission denied" %
                              self.file)

    def test_write_failing_at_the_first_byte_and_in_the_middle(self):
        """Over the file-size limit: the first write, and one after 256 KiB
        were staged (of a record of about 700 KiB)."""
        expected = self.large_tree(2500)
        self.assertGreater(len(expected), 600 << 10)
        for label, limit in [("first byte", 0), ("in the middle", 300 << 10)]:
            with self.subTest(label):
                if limit == 0 and vt.EMULATOR:
                    self.skipTest("an emulator may write files of its own")

                def apply(limit=limit):
                    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
                run = self.record(["-o", self.file, self.tree],
                                  preexec_fn=apply)
                self.assert_untouched(run, "%s: cannot write: File too large"
                                      % self.file)

    def test_injected_faults_at_the_end(self):
        """The staged record's sync, and the rename over FILE, fail."""
        self.need_strace()
        for label, calls in [("sync", "fsync,fdatasync"),
                             ("rename", "/^renameat")]:
            with self.subTest(label):
                log = os.path.join(self.make_dir(), "strace.log")
                run = self.record(["-o", self.file, self.tree], [
                    "strace", "-f", "-qq", "-o", log, "-E",
                    "ASAN_OPTIONS=detect_leaks=0", "-e", "trace=" + calls,
                    "-e", "inject=%s:error=EIO:when=1" % calls])
                with open(log, "rb") as f:
                    self.assertIn(b"(INJECTED)", f.read())
                self.assert_untouched(
                    run, "%s: cannot write: Input/output error" % self.file)

    def test_full_file_system(self):
        """FILE, and standard output, on a 64 KiB tmpfs."""
        if os.geteuid() != 0 or shutil.which("unshare") is None:
            self.skipTest("needs root and unshare")
        expected = self.large_tree(400)
        self.assertGreater(len(expected), 64 << 10)
        small = os.path.join(self.make_dir(), "small")
        os.mkdir(small)
        script = (
            'mount -t tmpfs -o size=64k payload-test "$0" 2>/dev/null || '
            '{ echo "no tmpfs" >&2; exit 97; }; dir=$1; shift; '
            'printf old > "$0/r.json"; "$@" -o "$0/r.json" "$dir"; '
            'status=$?; ls -A "$0"; cat "$0/r.json"; exit $status')
        process = subprocess.run(
            ["unshare", "-m", "sh", "-c", script, small, self.tree] +
            self.verify_argv(["--record"]),
            capture_output=True, timeout=RUN_TIMEOUT)
        if process.returncode == 97 and process.stderr == b"no tmpfs\n":
            self.skipTest("cannot mount a tmpfs")
        self.assertEqual(process.stdout, b"r.json\nold")
        self.assertEqual(process.stderr, b"payload-verify: %s/r.json: cannot "
                         b"write: No space left on device\n" %
                         os.fsencode(small))
        self.assertEqual(process.returncode, 2)
        status, out, stderr = vt.OutputFailureTest.to_full_tmpfs(
            self, self.verify_argv(["--record", self.tree]), "/")
        self.assertEqual((status, stderr), (2, vt.OutputFailureTest.NO_SPACE))
        self.assertEqual(out, expected[:len(out)])

    def test_reader_going_away(self):
        """A pipe whose reader closed, or that closes after 100 bytes: one
        line and status 2 (the record is cut short)."""
        self.large_tree(2500)
        argv = self.verify_argv(["--record", self.tree])

        def to_head(argv, cwd):
            head = subprocess.Popen(["head", "-c", "100"],
                                    stdin=subprocess.PIPE,
                                    stdout=subprocess.DEVNULL)
            with head:
                record = subprocess.Popen(argv, cwd=cwd, stdout=head.stdin,
                                          stderr=subprocess.PIPE)
                head.stdin.close()
                stderr = record.communicate(timeout=RUN_TIMEOUT)[1]
            return record.returncode, b"", stderr

        for label, sink in [
                ("closed pipe",
                 lambda argv, cwd: vt.OutputFailureTest.to_closed_pipe(
                     self, argv, cwd)),
                ("head -c 100", to_head)]:
            with self.subTest(label):
                status, _, stderr = sink(argv, "/")
                self.assertEqual(
                    (status, stderr),
                    (2, b"payload-verify: write error: Broken pipe\n"))

# In a mount namespace of its own: mounts the tree ($MOUNT, run with $0 the
# source and $1 the mount point), then records it to standard output, checks
# it against that record with -m and tries to record it into itself, each
# command's output, errors and status into files in $2.
READ_ONLY_SCRIPT = r"""
src=$0 mnt=$1 out=$2; shift 2
eval "$MOUNT" 2>/dev/null || { echo "cannot mount" >&2; exit 97; }
run() { name=$1; shift; "$@" > "$out/$name.out" 2> "$out/$name.err";
        echo $? > "$out/$name.status"; }
run record "$@" --record "$mnt"
run check "$@" -m "$out/record.out" "$mnt"
run into "$@" --record -o "$mnt/payload.json" "$mnt"
"""


class ReadOnlyTreeTest(RecordTestCase):
    """A tree nobody may write into is recorded, and the record checks
    clean with -m: a squashfs image and a read-only bind mount, each in a
    mount namespace of the test's own, and a directory that the user
    running the tools cannot write. Recording into it gives one line and
    status 2."""

    LAYOUT = {"a.txt": b"a\n", "sub/b.bin": pseudo_random(70000, 1),
              "sub/link": Link("../a.txt"), "dir_link": Link("sub"),
              b"bad\xff": b"not UTF-8", "payload.json": OLD_MANIFEST,
              "big.bin": pseudo_random(9 * 128 * 4096 + 77, 3)}

    def make_source(self):
        source = self.make_dir()
        make_tree(source, self.LAYOUT)
        os.chmod(source, 0o755)
        return source

    def read(self, out, name):
        with open(os.path.join(out, name), "rb") as f:
            return f.read()

    def in_namespace(self, mount):
        if os.geteuid() != 0 or shutil.which("unshare") is None:
            self.skipTest("needs root and unshare")
        source = self.make_source()
        mount_point = self.make_dir()
        out = self.make_dir()
        process = subprocess.run(
            ["unshare", "-m", "sh", "-c", READ_ONLY_SCRIPT, source,
             mount_point, out] + self.verify_argv([]),
            env=dict(os.environ, MOUNT=mount), capture_output=True,
            timeout=RUN_TIMEOUT)
        if process.returncode == 97:
            self.skipTest("cannot mount here: " + mount)
        self.assertEqual(process.returncode, 0, process.stderr)
        expected = self.reference(source, "elsewhere")
        self.assert_same_text(self.read(out, "record.out"), expected.text,
                              mount)
        self.assertEqual(self.read(out, "record.err"),
                         b"payload-verify: bad\\xff: name is not UTF-8\n")
        self.assertEqual(self.read(out, "record.status"), b"1\n")
        self.assertEqual(self.read(out, "check.err"), b"")
        self.assertEqual(self.read(out, "check.out"),
                         b"SKIPPED bad\\xff\tname is not UTF-8\n" +
                         vt.summary(len(json.loads(expected.text)["files"]),
                                    skipped=1))
        self.assertEqual(self.read(out, "check.status"), b"0\n")
        self.assertEqual(self.read(out, "into.err"), (
            "payload-verify: %s/payload.json: cannot write: Read-only file "
            "system\n" % mount_point).encode())
        self.assertEqual(self.read(out, "into.status"), b"2\n")

    def test_squashfs_image(self):
        if shutil.which("mksquashfs") is None:
            self.skipTest("mksquashfs is missing")
        image = os.path.join(self.make_dir(), "tree.squashfs")
        source = self.make_source()
        made = subprocess.run(["mksquashfs", source, image, "-quiet",
                               "-no-progress"], capture_output=True,
                              timeout=RUN_TIMEOUT)
        self.assertEqual(made.returncode, 0, made.stderr)
        self.in_namespace('mount -t squashfs -o loop,ro "%s" "$mnt"' % image)

    def test_read_only_bind_mount(self):
        self.in_namespace('mount --bind "$src" "$mnt" && '
                          'mount -o remount,bind,ro "$mnt"')

    def test_as_nobody(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to run as nobody")
        wrapper, program = self.unprivileged_verify()
        source = self.make_source()
        for root, directories, _ in os.walk(source):
            for name in directories:
                os.chmod(os.path.join(root, name), 0o755)
        out = self.make_dir()
        os.chmod(out, 0o755)
        record = os.path.join(out, "record.json")
        argv = wrapper + vt.EMULATOR + [program]
        run = self.run_binary(argv + ["--record", source], "/")
        expected = self.reference(source, "elsewhere")
        self.assert_same_text(run.stdout, expected.text, "as nobody")
        self.assertEqual((run.status, run.stderr), (
            1, b"payload-verify: bad\\xff: name is not UTF-8\n"))
        with open(record, "wb") as f:
            f.write(run.stdout)
        os.chmod(record, 0o644)
        self.assert_checks_clean(record, source, argv=argv)
        run = self.run_binary(argv + ["--record", "-o", os.path.join(
            source, "payload.json"), source], "/")
        self.assertEqual((run.status, run.stdout, run.stderr), (
            2, b"", ("payload-verify: %s/payload.json: cannot write: "
                     "Permission denied\n" % source).encode()))
        self.assertEqual(self.manifest_of(source), OLD_MANIFEST)


class RecordCommandLineTest(RecordTestCase):
    """--help and the bash completion know --record and --output; progress
    is drawn as for a check, on a terminal only."""

    def test_progress_on_a_terminal_only(self):
        if vt.EMULATOR:
            self.skipTest("too slow under an emulator")
        directory = self.make_dir()
        make_tree(directory, {"a.txt": b"a", "fifo": FIFO})
        vt.sparse_file(os.path.join(directory, "zz.big"), b"", vt.GIB)
        expected = self.reference(directory, "elsewhere").text
        status, stdout, screen = vt.LiveOutputTest.run_on_terminal(
            self, ["--record", "-j", "1", directory], "/")
        self.assertEqual(status, 1)
        self.assert_same_text(stdout, expected, "on a terminal")
        # The files told, left out or not, of those to read (the FIFO is
        # tried).
        self.assertRegex(screen, rb"\r\d+/3 files, [\d.]+ [KMG]?i?B of "
                         rb"1\.0 GiB, [\d.]+ [KMG]?i?B/s")
        # The line about the FIFO stays whole (a line drawn before it is
        # erased), and the last drawing is erased.
        self.assertIn(b"payload-verify: fifo: not a regular file\r\n", screen)
        self.assertTrue(screen.endswith(b"\r\x1b[K"), screen[-200:])
        run = self.record(["-j", "1", directory])
        self.assertEqual((run.status, run.stdout, run.stderr), (
            1, expected, b"payload-verify: fifo: not a regular file\n"))

    def test_help(self):
        run = self.run_verify(["--help"])
        self.assertEqual(run.status, 0)
        for text in (b"payload-verify --record [-o FILE] [DIR]",
                     b"      --record ", b"  -o, --output=FILE "):
            self.assertIn(text, run.stdout)

    def test_bash_completion(self):
        top = self.make_dir()
        make_tree(top, {"tree/sub/x": b"", "kept.json": b"", "plain": b""})
        offered = self.completions(top, """\
complete_words payload-verify --rec
complete_words payload-verify --out
complete_words payload-verify --record -o k
complete_words payload-verify --record -o kept.json t
complete_words payload-verify --record tree s
""")
        self.assertEqual(offered,
                         ["--record ", "--output= ", "kept.json ", "tree ",
                          " ", ""])



def main():
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--payload")
    parser.add_argument("--verify")
    parser.add_argument("--emulator", default="")
    args, rest = parser.parse_known_args()
    if args.payload:
        vt.PAYLOAD = os.path.abspath(args.payload)
    if args.verify:
        vt.VERIFY = os.path.abspath(args.verify)
    vt.EMULATOR = fixtures.emulator_command(args.emulator)
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
