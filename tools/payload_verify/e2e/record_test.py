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
    layout = {"top/f": b"f", "other/g": b"g"}
    chain = "top"
    for depth in range(1, 4):
        chain += "/d%d" % depth
        layout[chain + "/file"] = b"at depth %d" % depth
        layout[chain + "/self"] = Link(".")
        layout[chain + "/up"] = Link("..")
        layout[chain + "/to_top"] = Link("../" * depth)
        layout[chain + "/absolute_root"] = Link(top)
        layout[chain + "/sideways"] = Link("../" * depth + "other")
    for n in range(41):
        layout["chain/l%02d" % n] = Link("l%02d" % (n + 1))
    layout["chain/l41"] = Link("../top/f")
    layout["loop/a"] = Link("b")
    layout["loop/b"] = Link("a")
    return layout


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
    ("unreadable tree", {"a": b"a"}, {".": 0o300}, True),
]


class RecordTestCase(vt.VerifyTestCase):
    def assert_same_text(self, actual, expected, what):
        if actual == expected:
            return
        at = next((i for i, (a, b) in enumerate(zip(actual, expected))
                   if a != b), min(len(actual), len(expected)))
        self.fail("%s differs at byte %d (lengths %d, expected %d):\n"
                  "  got      %r\n  expected %r" %
                  (what, at, len(actual), len(expected),
                   actual[max(0, at - 60):at + 60],
                   expected[max(0, at - 60):at + 60]))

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

    def assert_checks_clean(self, record_path, directory, wrapper=()):
        """payload-verify -m RECORD DIR: status 0, every entry checked, no
        FAILED, MISSING, MOVED or UNLISTED line."""
        with open(record_path, "rb") as f:
            count = len(json.loads(f.read())["files"])
        run = self.run_verify(["-m", record_path, directory], "/", wrapper)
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
