#!/usr/bin/env python3
"""Fault and hostile-tree tests of the payload binary: injected system call
failures, a tree that changes under the tool, and trees built to hurt a
walker. Results are compared with reference_manifest.py.

Usage: fault_test.py --payload PATH [--verify PATH] [--shim LIBRARY]
                     [--fuse PROGRAM] [--emulator PREFIX] [unittest arguments]

LIBRARY is the fault_shim shared library (LD_PRELOAD); without it, or with an
emulator, the cases that need it or strace are skipped. The payload-verify
binary given with --verify is checked where a case says so. PROGRAM is the
short_read_fs file system (a native program); the cases that need it are
skipped without it.
"""

import argparse
import ctypes
import errno
import os
import re
import resource
import select
import shutil
import signal
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import e2e_test as e2e  # noqa: E402
import e2e_fixtures as fixtures  # noqa: E402
import reference_manifest as ref  # noqa: E402
from e2e_test import Link, make_tree, pseudo_random, remove_tree  # noqa: E402

SHIM = None
VERIFY = None
SHORT_READ_FS = None
LINK_TIMEOUT = 60
CLONE_NEWNS = 0x00020000
MANIFEST = os.fsdecode(ref.OUTPUT_NAME)


class FaultTestCase(e2e.PayloadTestCase):
    def need_strace(self):
        if e2e.EMULATOR:
            self.skipTest("strace would trace the emulator, not payload")
        if shutil.which("strace") is None:
            self.skipTest("strace is missing")

    def need_shim(self):
        if e2e.EMULATOR:
            self.skipTest("LD_PRELOAD would load into the emulator")
        if SHIM is None:
            self.skipTest("no --shim library given")

    def need_plain_writes(self):
        """AddressSanitizer probes memory with write calls of its own, which
        an injected write error would hit first."""
        with open(e2e.PAYLOAD, "rb") as f:
            if b"__asan_init" in f.read():
                self.skipTest("the address sanitizer's own writes would "
                              "take the injected error")

    def shim_env(self, **settings):
        """The environment that preloads the shim with these settings; a
        sanitizer runtime is told not to insist on coming first."""
        self.need_shim()
        env = dict(os.environ, LD_PRELOAD=SHIM, **settings)
        asan = env.get("ASAN_OPTIONS", "")
        env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + \
            "verify_asan_link_order=0"
        return env

    def strace_log(self):
        return os.path.join(self.make_dir(), "strace.log")

    def strace(self, log, *options):
        return ["strace", "-f", "-qq", "-o", log] + list(options)

    def read_log(self, log):
        with open(log, "rb") as f:
            return f.read()

    def assert_injected(self, log):
        """The strace log, which must show at least one injected error."""
        text = self.read_log(log)
        self.assertIn(b"(INJECTED)", text, "strace injected nothing")
        return text

    def listing(self, directory):
        return sorted(os.listdir(directory))

    def calls_before_main(self, call, env=None):
        """How many `call`s the dynamic loader (and any sanitizer runtime or
        preloaded library) make before main, where an injected error would
        stop the start. Counted in a run of its own in an empty directory."""
        log = self.strace_log()
        run = self.run_payload(
            self.make_dir(),
            self.strace(log, "-e", "trace=%s,rt_sigaction" % call), env=env)
        self.assertIn(run.status, (0, 1))
        count = 0
        for line in self.read_log(log).splitlines():
            if b"rt_sigaction(SIGXFSZ" in line:
                return count
            if re.match(rb"^\d+\s+(%s)\(" % call.replace(",", "|").encode(),
                        line):
                count += 1
        self.fail("payload does not set SIGXFSZ first")


# Every case leaves the tree as it was and writes no message, so a run that
# differs from the reference was disturbed by the fault.
FAULT_TREE = {
    "a.txt": b"a\n", "empty": b"", "sub/b.bin": pseudo_random(70000, 1),
    "sub/deeper/c": pseudo_random(4097, 2), "link": Link("sub/b.bin"),
    # More than eight block groups: shared between workers, read by pread.
    "big.bin": pseudo_random(9 * 128 * 4096 + 77, 3),
}


class WriteFaultTest(FaultTestCase):
    """The manifest write fails: status 0, the message with the manifest's
    length, the old manifest intact and no temporary file left behind."""

    OLD = b"old manifest\n"

    def prepare(self):
        directory = self.make_dir()
        make_tree(directory, FAULT_TREE)
        make_tree(directory, {"payload.json": self.OLD})
        return directory, self.oracle(directory), self.listing(directory)

    def assert_failed_write(self, directory, expected, run, before):
        self.assert_run_matches(
            directory, expected, run, status=0,
            extra_messages=[e2e.error_writing(expected.text)])
        self.assertEqual(self.manifest_of(directory), self.OLD,
                         "the old manifest was changed")
        self.assertEqual(self.listing(directory), before,
                         "a temporary file was left behind")

    # (label, system calls, errno, staged through a named temporary). The
    # first call after the start fails, and for close every later one too;
    # later writes must go on, or the message could not reach stderr.
    INJECTED = [
        ("no space on write", "write", "ENOSPC", False),
        ("no space on write, named temporary", "write", "ENOSPC", True),
        ("quota on write", "write", "EDQUOT", False),
        ("failing sync", "fsync,fdatasync", "EIO", False),
        ("failing close", "close", "EIO", False),
        ("failing close, named temporary", "close", "EIO", True),
    ]

    def test_injected_errors(self):
        self.need_strace()
        for label, calls, error, named in self.INJECTED:
            with self.subTest(label):
                if calls == "write":
                    self.need_plain_writes()
                directory, expected, before = self.prepare()
                env = None
                if named:
                    env = self.shim_env(PAYLOAD_FAULT_ACTION="no-tmpfile")
                first = self.calls_before_main(calls, env) + 1
                log = self.strace_log()
                wrapper = self.strace(
                    log, "-e", "trace=" + calls, "-e",
                    "inject=%s:error=%s:when=%d%s" %
                    (calls, error, first, "+" if calls == "close" else ""))
                run = self.run_payload(directory, wrapper, env=env)
                self.assert_injected(log)
                self.assert_failed_write(directory, expected, run, before)

    def test_full_tmpfs_named_temporary(self):
        self.need_shim()
        directory = self.make_full_tmpfs(self.OLD)
        before = self.listing(directory)
        expected = self.oracle(directory)
        env = self.shim_env(PAYLOAD_FAULT_ACTION="no-tmpfile")
        run = self.run_payload(directory, env=env)
        self.assert_failed_write(directory, expected, run, before)

    def test_file_size_limit(self):
        directory, expected, before = self.prepare()
        self.assertGreater(len(expected.text), 256)

        def limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (256, 256))

        run = self.run_payload(directory, preexec_fn=limit)
        self.assert_failed_write(directory, expected, run, before)


    def test_failing_directory_sync(self):
        """The new manifest is in place but may not outlast a crash: the
        write is reported as failed, so that it is made again."""
        self.need_strace()
        directory, expected, before = self.prepare()
        first = self.calls_before_main("fsync,fdatasync") + 1
        log = self.strace_log()
        run = self.run_payload(directory, self.strace(
            log, "-y", "-e", "trace=fsync,fdatasync", "-e",
            "inject=fsync,fdatasync:error=EIO:when=%d" % (first + 1)))
        injected = [line for line in self.assert_injected(log).splitlines()
                    if b"(INJECTED)" in line]
        self.assertEqual(len(injected), 1)
        self.assertIn(b"<%s>" % os.fsencode(directory), injected[0])
        self.assert_run_matches(
            directory, expected, run, status=0,
            extra_messages=[e2e.error_writing(expected.text)])
        self.assert_same_text(self.manifest_of(directory), expected.text,
                              "payload.json")
        self.assertEqual(self.listing(directory), before)

    def test_directory_synced_after_the_rename(self):
        """The staged file is synced before it is renamed over the
        manifest, and the directory after, so that the new manifest
        outlasts a crash right after the run."""
        self.need_strace()
        for named in (False, True):
            with self.subTest("named temporary" if named else "unnamed"):
                directory, expected, _ = self.prepare()
                env = (self.shim_env(PAYLOAD_FAULT_ACTION="no-tmpfile")
                       if named else None)
                log = self.strace_log()
                run = self.run_payload(directory, self.strace(
                    log, "-y", "-e",
                    "trace=fsync,fdatasync,rename,renameat,renameat2"),
                    env=env)
                self.assert_run_matches(directory, expected, run)
                lines = self.read_log(log).splitlines()
                renamed = [i for i, line in enumerate(lines)
                           if re.search(rb'rename.*"payload\.json"\)\s*= 0$',
                                        line)]
                self.assertEqual(len(renamed), 1, lines)
                synced = [i for i, line in enumerate(lines)
                          if re.search(rb"(?:fsync|fdatasync)\(\d+<.*\)\s*= 0$",
                                       line)]
                directory_syncs = [
                    i for i in synced
                    if re.search(rb"\(\d+<%s>\)" % re.escape(
                        os.fsencode(directory)), lines[i])]
                self.assertTrue(any(i < renamed[0] and
                                    i not in directory_syncs for i in synced),
                                "the staged file is not synced first")
                self.assertTrue(any(i > renamed[0] for i in directory_syncs),
                                "the directory is not synced after the "
                                "rename")


class SignalTest(FaultTestCase):
    """SIGINT, SIGTERM or SIGHUP while the manifest is staged: payload ends
    by that signal, the old manifest intact and no staging file left, also
    where O_TMPFILE is refused (FUSE, NFS) and the manifest is staged under
    a name from the start."""

    OLD = b"old manifest\n"
    SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)

    def held_run(self, directory, env):
        """payload started in directory, held at its open of "hold" until
        a signal ends it; returns the process once it is held there."""
        fifo = os.path.join(self.make_dir(), "held")
        os.mkfifo(fifo)
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, reader)

        def default_signals():
            # As from a terminal, whatever the test runner ignores.
            for number in self.SIGNALS:
                signal.signal(number, signal.SIG_DFL)

        process = subprocess.Popen(
            e2e.payload_argv(), cwd=directory, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            start_new_session=True, preexec_fn=default_signals,
            env=dict(env, PAYLOAD_FAULT_ACTION="hold-open",
                     PAYLOAD_FAULT_PATH=os.path.join(directory, ".", "hold"),
                     PAYLOAD_FAULT_MARK=fifo))
        self.addCleanup(self.end, process)
        deadline = time.monotonic() + e2e.RUN_TIMEOUT
        while not select.select([reader], [], [], 1)[0]:
            self.assertIsNone(process.poll(), "payload ended unheld")
            self.assertLess(time.monotonic(), deadline, "payload not held")
        self.assertEqual(os.read(reader, 1), b"h")
        return process

    def end(self, process):
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
        process.communicate()

    def test_signal_while_staged(self):
        self.need_shim()
        for number in self.SIGNALS:
            for named in (True, False):
                with self.subTest(signal=number.name,
                                  staging="named" if named else "unnamed"):
                    directory = self.make_dir()
                    make_tree(directory, {"a": b"a", "hold": b"h", "z": b"z",
                                          MANIFEST: self.OLD})
                    before = self.listing(directory)
                    env = self.shim_env(**({"PAYLOAD_FAULT_NO_TMPFILE": "1"}
                                           if named else {}))
                    process = self.held_run(directory, env)
                    staged = [n for n in self.listing(directory)
                              if n not in before]
                    self.assertEqual(len(staged), 1 if named else 0, staged)
                    for name in staged:
                        self.assertRegex(name,
                                         r"^\.payload\.json\.tmp[0-9a-f]{16}$")
                    process.send_signal(number)
                    out, err = process.communicate(timeout=e2e.RUN_TIMEOUT)
                    self.assertEqual((process.returncode, out, err),
                                     (-number, b"", b""))
                    self.assertEqual(self.listing(directory), before)
                    self.assertEqual(self.manifest_of(directory), self.OLD)


class InterruptTest(FaultTestCase):
    """EINTR on every other open, read, write and close: retried (or, for
    close, counted as done), so the manifest is the undisturbed one."""

    CALLS = ["openat", "read", "pread64", "write", "close"]

    def test_every_other_call_interrupted(self):
        self.need_strace()
        directory = self.make_dir()
        layout = dict(FAULT_TREE)
        for d in range(12):
            layout["dirs/d%02d/f" % d] = pseudo_random(d * 300, d)
        # strace counts calls per thread, and a worker's count starts at 0:
        # one worker must make more reads than the main thread makes before
        # main (dozens under a sanitizer), so one file takes many reads.
        layout["many_reads"] = pseudo_random(56 * 65536, 99)
        make_tree(directory, layout)
        expected = self.oracle(directory)
        self.check_reference(directory, expected)
        undisturbed = self.run_payload(directory)
        self.assert_run_matches(directory, expected, undisturbed)
        for call in self.CALLS:
            with self.subTest(call):
                os.unlink(os.path.join(directory, "payload.json"))
                first = self.calls_before_main(call) + 1
                log = self.strace_log()
                # On one processor the calling thread is the only worker, so
                # every call is counted on one thread, whatever the engine's
                # split of a file into reads.
                run = self.run_payload(directory, ["taskset", "-c", "0"] +
                                       self.strace(
                    log, "-e", "trace=" + call, "-e",
                    "inject=%s:error=EINTR:when=%d+2" % (call, first)))
                text = self.assert_injected(log)
                self.assertIn(b"EINTR", text)
                self.assert_run_matches(directory, expected, run)


class ReadFaultTest(FaultTestCase):
    """A file whose open or read fails with EIO: reported with "Could not
    read", every other file recorded, status 1."""

    # (label, file, system calls, which of its calls fail). Opens are
    # relative to a directory's descriptor, which strace -P does not follow
    # to the file's name: the shim fails those.
    CASES = [
        ("open fails", "sub/b.bin", "open", None),
        ("first read fails", "sub/deeper/c", "read", "1+"),
        ("a later read fails", "sub/b.bin", "read", "2+"),
        ("a read by one of several workers fails", "big.bin", "pread64", "1+"),
    ]

    def test_failing_reads(self):
        self.need_strace()
        directory = self.make_dir()
        make_tree(directory, FAULT_TREE)
        complete = self.oracle(directory)
        for label, relative, calls, when in self.CASES:
            with self.subTest(label):
                full = os.path.join(directory, ".", relative)
                if calls == "open":
                    run = self.run_payload(directory, env=self.shim_env(
                        PAYLOAD_FAULT_ACTION="fail-open",
                        PAYLOAD_FAULT_PATH=full))
                else:
                    log = self.strace_log()
                    # strace matches the descriptors of that file, and notes
                    # on stderr how it resolved the name.
                    run = self.run_payload(directory, self.strace(
                        log, "-P", full, "-e", "trace=" + calls, "-e",
                        "inject=%s:error=EIO:when=%s" % (calls, when)))
                    run.stderr = re.sub(
                        rb"(?m)^strace: Requested path .*\n", b"", run.stderr)
                    self.assert_injected(log)
                # An open fails for the one name; a read for every name of
                # the file, links to it included.
                target = os.path.realpath(os.path.join(directory, relative))
                failed = [rel for rel, _ in complete.entries
                          if os.path.realpath(os.path.join(
                              os.fsencode(directory), rel)) ==
                          os.fsencode(target)]
                if calls == "open":
                    failed = [os.fsencode(relative)]
                entries = [(rel, root) for rel, root in complete.entries
                           if rel not in failed]
                expected = ref.Result(
                    ref.manifest_text([(r.decode(), h) for r, h in entries]),
                    [b"Could not read " + os.path.join(
                        os.fsencode(directory), b".", rel) for rel in failed],
                    entries)
                self.assert_run_matches(directory, expected, run)


class SlowFileTest(FaultTestCase):
    """The first file takes long to open, so thousands after it are hashed
    first: the entries and messages still come in path order."""

    def test_first_file_finished_last(self):
        directory = self.make_dir()
        layout = {"0slow": b"slow", "...": b"dots"}
        for d in range(40):
            for f in range(100):
                layout["d%02d/f%02d" % (d, f)] = b"%d %d" % (d, f)
            if d % 7 == 0:
                layout["d%02d/dangling" % d] = Link("nowhere")
                layout[b"d%02d/bad\xff" % d] = b"x"
                layout["d%02d/locked/inner" % d] = b"i"
                layout["d%02d/locked-" % d] = b"after the directory"
        modes = {"d%02d/locked" % d: 0o000 for d in range(0, 40, 7)}
        make_tree(directory, layout, modes)
        wrapper = []
        if os.geteuid() == 0 and shutil.which("capsh") is not None:
            wrapper = e2e.DROP_DAC
        expected = self.oracle(directory, wrapper)
        run = self.run_payload(directory, wrapper, env=self.shim_env(
            PAYLOAD_FAULT_ACTION="slow-open", PAYLOAD_FAULT_SIZE="500",
            PAYLOAD_FAULT_PATH=os.path.join(directory, ".", "0slow")))
        self.assert_run_matches(directory, expected, run)

    def test_idle_workers_wait_for_a_slow_shared_file(self):
        """A worker left without work while the others read groups of a
        shared file slowly sleeps until there is work: the run's processor
        time stays a small part of its length. Spinning, it takes a whole
        processor."""
        if len(os.sched_getaffinity(0)) < 2:
            self.skipTest("one processor runs one worker")
        directory = self.make_dir()
        env = self.shim_env(
            PAYLOAD_FAULT_ACTION="slow-read", PAYLOAD_FAULT_SIZE="100",
            PAYLOAD_FAULT_PATH=os.path.join(directory, "big.bin"))
        make_tree(directory, {"big.bin": pseudo_random(64 * 128 * 4096, 5)})
        expected = self.oracle(directory)
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.monotonic()
        run = self.run_payload(directory, env=env)
        elapsed = time.monotonic() - start
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        self.assert_run_matches(directory, expected, run)
        used = (after.ru_utime - before.ru_utime +
                after.ru_stime - before.ru_stime)
        self.assertGreater(elapsed, 0.7, "the reads were not slowed")
        self.assertLess(used, elapsed / 4,
                        "workers used %.2f s of processor time in %.2f s" %
                        (used, elapsed))


class ChangingTreeTest(FaultTestCase):
    """Files changed after the walk listed them, at the moment the tool opens
    them (an LD_PRELOAD shim makes the change): each is recorded with the
    contents actually read or reported, and every other file is as the
    reference says."""

    # Outcomes: "final" is the file's contents after the run, "listed" its
    # contents when it was listed, "reported" a "Could not read" message.
    SIZES = {"small": 100, "medium": 200000,
             "shared": 9 * 128 * 4096 + 5}
    CASES = [
        ("removed", "remove", 0, {"reported"}),
        ("replaced by a directory", "directory", 0, {"reported"}),
        ("replaced by a FIFO", "fifo", 0, {"reported"}),
        ("replaced by a link to /dev/zero", "device", 0, {"reported"}),
        ("truncated", "truncate", 10, {"final"}),
        ("truncated to empty", "truncate", 0, {"final"}),
        ("grown", "grow", 5000, {"final"}),
        ("removed once open", "remove-after-open", 0, {"listed"}),
        ("truncated once open", "truncate-after-open", 50,
         {"final", "reported"}),
        ("grown once open", "grow-after-open", 70000, {"final", "listed"}),
    ]

    def test_changes(self):
        self.need_shim()
        for label, action, size, allowed in self.CASES:
            for kind, file_size in self.SIZES.items():
                with self.subTest(label, file=kind):
                    self.check_change(action, size, file_size, allowed)

    def check_change(self, action, size, file_size, allowed):
        directory = self.make_dir()
        listed = pseudo_random(file_size, file_size)
        make_tree(directory, {"a": b"a", "target/x": listed, "z/y": b"y"})
        full = os.path.join(directory, ".", "target", "x")
        env = self.shim_env(PAYLOAD_FAULT_ACTION=action,
                            PAYLOAD_FAULT_PATH=full,
                            PAYLOAD_FAULT_SIZE=str(size))
        run = self.run_payload(directory, env=env)
        self.assertEqual(run.status, 1)

        path = os.path.join(directory, "target", "x")
        final = None
        if os.path.isfile(path) and not os.path.islink(path):
            with open(path, "rb") as f:
                final = f.read()
        self.assertTrue(final != listed, "the shim changed nothing")
        others = [(b"a", ref.tree_hash(b"a")), (b"z/y", ref.tree_hash(b"y"))]
        outcomes = {"reported": (others, [b"Could not read " +
                                          os.fsencode(full)])}
        for name, data in (("final", final), ("listed", listed)):
            if data is not None:
                entries = sorted(others + [(b"target/x", ref.tree_hash(data))])
                outcomes[name] = (entries, [])
        got = (self.manifest_of(directory), self.messages_of(run))
        matched = [name for name, (entries, messages) in outcomes.items()
                   if got == (ref.manifest_text(
                       [(r.decode(), h) for r, h in entries]), messages)]
        self.assertTrue(matched, "neither of %s: %r" % (sorted(allowed), got))
        self.assertIn(matched[0], allowed)

    def test_appended_after_its_read_is_written_since_the_manifest(self):
        """A file appended to once payload read it, before the manifest is
        in place, is FAILED in the next check, and written since the
        manifest: the manifest has the time the run began."""
        if VERIFY is None:
            self.skipTest("no --verify binary given")
        directory = self.make_dir()
        data = pseudo_random(100, 1)
        make_tree(directory, {"a": b"a", "target/x": data})
        full = os.path.join(directory, ".", "target", "x")
        # The shim waits, once it appended, until the clock has moved on:
        # a manifest stamped as it is put in place would be newer.
        env = self.shim_env(PAYLOAD_FAULT_ACTION="grow-after-close",
                            PAYLOAD_FAULT_PATH=full, PAYLOAD_FAULT_SIZE="10")
        run = self.run_payload(directory, env=env)
        self.assertEqual(run.status, 1, run.stderr)
        self.assertEqual(os.path.getsize(os.path.join(directory, "target",
                                                      "x")), 110,
                         "the shim changed nothing")
        self.assertEqual(self.manifest_of(directory), ref.manifest_text(
            [("a", ref.tree_hash(b"a")), ("target/x", ref.tree_hash(data))]))
        run = e2e.run_process(e2e.EMULATOR + [VERIFY], directory,
                              e2e.RUN_TIMEOUT)
        self.assertEqual(
            (run.status, run.stdout, run.stderr),
            (1, b"FAILED target/x\twritten since the manifest\n"
             b"2 files checked: 1 failed, 0 of them not written since the "
             b"manifest, 0 missing, 0 moved, 0 unlisted, 0 skipped\n", b""))

    def test_directory_moved_away(self):
        """A directory renamed after its parent was listed, before the walk
        opens it: reported, and nothing below it is listed."""
        self.need_shim()
        directory = self.make_dir()
        make_tree(directory, {"a": b"a", "sub/inner/f": b"f", "sub/g": b"g",
                              "z": b"z"})
        full = os.path.join(directory, ".", "sub")
        run = self.run_payload(directory, env=self.shim_env(
            PAYLOAD_FAULT_ACTION="move-away", PAYLOAD_FAULT_PATH=full))
        self.assertTrue(os.path.isdir(os.path.join(directory, "sub.moved")),
                        "the shim changed nothing")
        entries = [(b"a", ref.tree_hash(b"a")), (b"z", ref.tree_hash(b"z"))]
        self.assert_run_matches(directory, ref.Result(
            ref.manifest_text([(r.decode(), h) for r, h in entries]),
            [b"Could not read " + os.fsencode(full)], entries), run)


    def test_working_directory_replaced(self):
        """The working directory renamed during the run and another put at
        its name: the run goes on in the directory it started in, and the
        manifest there lists that directory's files."""
        self.need_shim()
        for label, trigger in (("while walking", "sub"),
                               ("while hashing", "a")):
            with self.subTest(label):
                directory = self.make_dir()
                self.addCleanup(remove_tree, directory + ".moved")
                make_tree(directory, {"a": b"a", "sub/b": b"b", "z": b"z"})
                expected = self.oracle(directory)
                run = self.run_payload(directory, env=self.shim_env(
                    PAYLOAD_FAULT_ACTION="replace-directory",
                    PAYLOAD_FAULT_PATH=os.path.join(directory, trigger),
                    PAYLOAD_FAULT_DIRECTORY=directory))
                moved = directory + ".moved"
                self.assertTrue(os.path.isdir(moved),
                                "the shim changed nothing")
                self.assert_run_matches(moved, expected, run)
                self.assertEqual(sorted(os.listdir(directory)), ["a", "sub"])

    def test_listing_names_entries_twice(self):
        """A directory listing that names an entry twice: each path is
        recorded once."""
        self.need_shim()
        directory = self.make_dir()
        make_tree(directory, FAULT_TREE)
        expected = self.oracle(directory)
        mark = os.path.join(self.make_dir(), "mark")
        run = self.run_payload(directory, env=self.shim_env(
            PAYLOAD_FAULT_ACTION="list-twice", PAYLOAD_FAULT_MARK=mark))
        self.assertTrue(os.path.exists(mark), "the shim changed nothing")
        self.assert_run_matches(directory, expected, run)


def descending_directories(count):
    """count directories, each holding a file, made from the last name in
    byte order to the first: the order in which a listing numbers them is
    the reverse of theirs."""
    return {"d%02d/f" % i: b"%d\n" % i for i in range(count, 0, -1)}


# What short_read_fs answers a read with at most, and the sizes of its
# files: about one such answer, one block and one group of 128 blocks, and
# a file of more than eight groups, which workers share.
SHORT_READ = 1000
SHORT_READ_SIZES = (0, 1, 999, 1000, 1001, 4096, 4097, 128 * 4096 + 1,
                    9 * 128 * 4096 + 77)
# The tools' read size, as much as the first read of a file opened without
# its status asks for, and a group of 128 blocks, which workers share.
READ_SIZE = 64 * 1024
GROUP = 128 * 4096


class FileSystemTest(FaultTestCase):
    """Real file systems whose listings give other inode numbers than the
    status does, or none of the entries' types, or whose reads come short:
    both tools must find every file the reference finds, and read it whole;
    one whose reads fail part way, none of them may take for a whole file.
    Each setup is mounted in a mount namespace of this process's own."""

    namespace_entered = False

    def need_verify(self):
        if VERIFY is None:
            self.skipTest("no --verify binary given")

    def enter_mount_namespace(self):
        if os.geteuid() != 0:
            self.skipTest("mounting needs root")
        if not FileSystemTest.namespace_entered:
            libc = ctypes.CDLL(None, use_errno=True)
            if libc.unshare(CLONE_NEWNS) != 0:
                self.skipTest("no mount namespace of our own: %s" %
                              os.strerror(ctypes.get_errno()))
            subprocess.run(["mount", "--make-rprivate", "/"], check=True)
            FileSystemTest.namespace_entered = True

    def mount(self, target, kind, source, options=None, loop=False):
        """Mounts source on target, or skips the case when that cannot be
        done here (no such file system, no loop device)."""
        if loop:
            options = "loop" + ("," + options if options else "")
        argv = ["mount", "-t", kind] + (["-o", options] if options else [])
        mounted = subprocess.run(argv + [source, target],
                                 stderr=subprocess.PIPE)
        if mounted.returncode != 0:
            self.skipTest("cannot mount %s: %s" %
                          (kind, mounted.stderr.decode(errors="replace")))
        self.addCleanup(subprocess.run, ["umount", "-l", target])

    def need_program(self, name):
        if shutil.which(name) is None:
            self.skipTest("%s is missing" % name)

    def tmpfs(self, layout=None):
        directory = self.make_dir()
        self.mount(directory, "tmpfs", "payload-test")
        make_tree(directory, layout or {})
        return directory

    def overlay(self, lower, options=""):
        upper = self.tmpfs()
        os.mkdir(os.path.join(upper, "u"))
        os.mkdir(os.path.join(upper, "w"))
        merged = self.make_dir()
        self.mount(merged, "overlay", "payload-test",
                   "lowerdir=%s,upperdir=%s/u,workdir=%s/w%s" %
                   (lower, upper, upper, options))
        return merged

    def overlay_over_tmpfs(self, options=""):
        return self.overlay(self.tmpfs(descending_directories(30)), options)

    def overlay_over_squashfs(self):
        """A read-only squashfs lower layer under a tmpfs, as a live system
        runs."""
        self.need_program("mksquashfs")
        source = self.make_dir()
        make_tree(source, descending_directories(30))
        image = os.path.join(self.make_dir(), "lower.squashfs")
        subprocess.run(["mksquashfs", source, image, "-quiet", "-noappend"],
                       check=True, stdout=subprocess.DEVNULL)
        lower = self.make_dir()
        self.mount(lower, "squashfs", image, "ro", loop=True)
        return self.overlay(lower)

    def btrfs_subvolumes(self):
        """Subvolumes list their ids: the first one's, 256, is the top
        directory's inode number, and one made three levels into a
        subvolume has the inode number of the directory it is made in."""
        self.need_program("mkfs.btrfs")
        image = os.path.join(self.make_dir(), "btrfs.img")
        with open(image, "wb") as f:
            f.truncate(256 << 20)
        subprocess.run(["mkfs.btrfs", "-q", image], check=True,
                       stdout=subprocess.DEVNULL)
        top = self.make_dir()
        self.mount(top, "btrfs", image, loop=True)
        for subvolume in ("root", "home", "root/a/b/inner"):
            os.makedirs(os.path.dirname(os.path.join(top, subvolume)),
                        exist_ok=True)
            subprocess.run(["btrfs", "-q", "subvolume", "create",
                            os.path.join(top, subvolume)], check=True)
        make_tree(top, {"root/file": b"r", "home/file": b"h",
                        "root/a/b/inner/file": b"i", "d01/f": b"top"})
        return top

    def tmpfs_inside_tmpfs(self):
        """A tmpfs mounted below a sibling of a tmpfs's directory: its
        directories have the inode numbers of those on the chain above,
        on another device."""
        top = self.tmpfs({"a/f": b"a", "b/f": b"b", "d01/f": b"1"})
        inner = os.path.join(top, "b", "m")
        os.mkdir(inner)
        self.mount(inner, "tmpfs", "payload-test")
        make_tree(inner, {"a/f": b"ma", "a/b/f": b"mab", "f": b"m"})
        return top

    def links_into_tmpfs_numbered_alike(self):
        """Two links to a directory of another tmpfs, one of them in a
        directory that has that directory's inode number: fresh tmpfs
        mounts number their inodes alike. Only the device tells the two
        apart, and the link is no cycle."""
        top = self.tmpfs()
        other = self.tmpfs()
        sub = os.path.join(top, "sub")
        target = os.path.join(other, "d")
        os.mkdir(sub)
        os.mkdir(target)
        # Numbers are handed out in turn: the one behind is made again.
        for _ in range(64):
            numbers = {p: os.stat(p).st_ino for p in (sub, target)}
            if numbers[sub] == numbers[target]:
                break
            behind = min(numbers, key=numbers.get)
            os.rmdir(behind)
            os.mkdir(behind)
        if os.stat(sub).st_ino != os.stat(target).st_ino:
            self.skipTest("these tmpfs mounts number their inodes apart")
        self.assertNotEqual(os.stat(sub).st_dev, os.stat(target).st_dev)
        make_tree(other, {"d/f": b"f"})
        make_tree(top, {"l1": Link(target), "sub/l2": Link(target),
                        "d01/f": b"1"})
        return top

    def short_read_fs(self, layout):
        """A FUSE file system of this test's own serving a tree that holds
        layout, which answers every read with at most SHORT_READ bytes (direct
        I/O, so that the kernel passes short answers on). Returns its mount
        point and the tree it serves."""
        source = self.make_dir()
        make_tree(source, layout)
        return self.serve(source, SHORT_READ), source

    def serve(self, source, max_read, failing=None):
        """Mounts short_read_fs serving the directory source with at most
        max_read bytes a read, and with the bytes of the range failing
        failing every read that meets them; returns the mount point."""
        if SHORT_READ_FS is None:
            self.skipTest("no --fuse file system given")
        mount_point = self.make_dir()
        helper = subprocess.Popen(
            [SHORT_READ_FS, source, mount_point, str(max_read)] +
            ([str(failing.start), str(failing.stop)] if failing else []),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE)
        # The helper says when the kernel has connected; it ends once
        # unmounted.
        if helper.stdout.readline() != b"mounted\n":
            _, stderr = helper.communicate(timeout=e2e.RUN_TIMEOUT)
            self.skipTest("cannot mount a FUSE file system: %s" %
                          stderr.decode(errors="replace"))
        self.addCleanup(helper.communicate, timeout=e2e.RUN_TIMEOUT)
        self.addCleanup(subprocess.run, ["umount", "-l", mount_point])
        return mount_point

    def failing_disk(self, layout, name, block):
        """An ext4 file system holding layout on a disk whose sector under
        block `block` of the file `name` fails every read that meets it: a
        loop device over an image that short_read_fs serves. Returns its
        mount point."""
        for program in ("mkfs.ext4", "debugfs", "losetup"):
            self.need_program(program)
        source = self.make_dir()
        make_tree(source, layout)
        images = self.make_dir()
        image = os.path.join(images, "disk.img")
        size = sum(len(data) for data in layout.values())
        subprocess.run(
            ["mkfs.ext4", "-q", "-F", "-b", "4096", "-O", "^has_journal",
             "-d", source, image, "%dk" % (size // 1024 + 4096)],
            check=True, stdout=subprocess.DEVNULL)
        blocks = subprocess.run(
            ["debugfs", "-R", "blocks /" + name, image], check=True,
            capture_output=True).stdout.split()
        start = int(blocks[block]) * 4096
        served = self.serve(images, 1 << 20, range(start, start + 512))
        attached = subprocess.run(
            ["losetup", "--find", "--show", os.path.join(served, "disk.img")],
            capture_output=True)
        if attached.returncode != 0:
            self.skipTest("no loop device: %s" %
                          attached.stderr.decode(errors="replace"))
        device = attached.stdout.decode().strip()
        self.addCleanup(subprocess.run, ["losetup", "-d", device])
        directory = self.make_dir()
        self.mount(directory, "ext4", device)
        return directory

    def run_verify(self, directory, env=None):
        self.need_verify()
        run = e2e.run_process(e2e.EMULATOR + [VERIFY, "--strict"], directory,
                              e2e.RUN_TIMEOUT, env=env)
        self.assertIsNotNone(run, "payload-verify did not finish")
        return run

    def assert_checks_clean(self, directory, expected, env=None):
        """payload-verify finds every file of the reference's manifest, and
        a link to the manifest is no file of the tree."""
        with open(os.path.join(directory, MANIFEST), "wb") as f:
            f.write(expected.text)
        link = os.path.join(directory, "d01", "manifest-link")
        os.link(os.path.join(directory, MANIFEST), link)
        run = self.run_verify(directory, env=env)
        os.unlink(link)
        count = len(expected.entries)
        self.assertEqual(
            (run.status, run.stdout, run.stderr),
            (0, b"%d file%s checked: 0 failed, 0 missing, 0 moved, "
             b"0 unlisted, 0 skipped\n" % (count, b"" if count == 1 else b"s"),
             b""))

    def test_listed_identities(self):
        """Directories whose listed inode number is that of a directory on
        the chain from the root, and hard links to the manifest told by
        status alone."""
        self.enter_mount_namespace()
        setups = [
            ("overlay over tmpfs", self.overlay_over_tmpfs, 30),
            ("overlay over tmpfs, xino=off",
             lambda: self.overlay_over_tmpfs(",xino=off"), 30),
            ("overlay over squashfs", self.overlay_over_squashfs, 30),
            ("btrfs subvolumes", self.btrfs_subvolumes, 4),
            ("tmpfs inside tmpfs", self.tmpfs_inside_tmpfs, 6),
            ("links into a tmpfs numbered alike",
             self.links_into_tmpfs_numbered_alike, 3),
        ]
        for name, setup, files in setups:
            with self.subTest(setup=name):
                directory = setup()
                expected = self.oracle(directory)
                self.assertEqual(len(expected.entries), files)
                self.assert_run_matches(directory, expected,
                                        self.run_payload(directory))
                # A hard link is the manifest until the run replaces it.
                link = os.path.join(directory, "d01", "hard")
                os.link(os.path.join(directory, MANIFEST), link)
                expected = self.oracle(directory)
                self.assert_run_matches(directory, expected,
                                        self.run_payload(directory))
                os.unlink(link)
                self.assertEqual(self.oracle(directory).text, expected.text)
                self.assert_checks_clean(directory, expected)

    def test_short_reads(self):
        """A file system that answers reads with fewer bytes than asked, on
        its own and as the lower layer of an overlay: both tools and --hash
        (of names and of standard input) read every file to its end."""
        self.enter_mount_namespace()
        self.need_verify()
        layout = {"d/f%07d" % size: pseudo_random(size, size)
                  for size in SHORT_READ_SIZES}
        layout["top"] = b"top\n"
        fuse, source = self.short_read_fs(layout)
        expected = self.oracle(source)
        self.check_reference(source, expected)
        self.assertEqual(len(expected.entries), len(layout))
        roots = dict(expected.entries)
        hash_lines = b"".join(
            b"%s  %s\n" % (ref.encode_root_hash(root).encode(), rel)
            for rel, root in expected.entries)
        for name, directory in (("FUSE", fuse),
                                ("overlay over FUSE", self.overlay(fuse))):
            with self.subTest(setup=name, tool="payload"):
                self.assert_run_matches(directory, expected,
                                        self.run_payload(directory))
            # What payload-verify checks is the reference's manifest, in the
            # tree and from a pipe (a manifest with no identity, so that no
            # file's status is taken to tell it from the manifest).
            clean = (0, b"%d files checked: 0 failed, 0 missing, 0 moved, "
                     b"0 unlisted, 0 skipped\n" % len(layout), b"")
            manifest = os.path.join(directory, MANIFEST)
            with open(manifest, "wb") as f:
                f.write(expected.text)
            with self.subTest(setup=name, tool="payload-verify"):
                run = self.run_verify(directory)
                self.assertEqual((run.status, run.stdout, run.stderr), clean)
            os.unlink(manifest)
            with self.subTest(setup=name, tool="payload-verify -m -"):
                run = subprocess.run(
                    e2e.EMULATOR + [VERIFY, "--strict", "-m", "-", directory],
                    input=expected.text, capture_output=True,
                    timeout=e2e.RUN_TIMEOUT)
                self.assertEqual((run.returncode, run.stdout, run.stderr),
                                 clean)
            with self.subTest(setup=name, tool="--hash"):
                run = e2e.run_process(
                    e2e.EMULATOR + [VERIFY, "--hash"] +
                    [os.fsdecode(rel) for rel, _ in expected.entries],
                    directory)
                self.assertEqual((run.status, run.stdout, run.stderr),
                                 (0, hash_lines, b""))
            for size in (1001, SHORT_READ_SIZES[-1]):
                rel = b"d/f%07d" % size
                with self.subTest(setup=name, tool="--hash -", size=size):
                    with open(os.path.join(directory, os.fsdecode(rel)),
                              "rb") as stdin:
                        run = subprocess.run(
                            e2e.EMULATOR + [VERIFY, "--hash", "-"],
                            stdin=stdin, capture_output=True,
                            timeout=e2e.RUN_TIMEOUT)
                    self.assertEqual(
                        (run.returncode, run.stdout, run.stderr),
                        (0, ref.encode_root_hash(roots[rel]).encode() +
                         b"  -\n", b""))

    def assert_unreadable(self, directory, data, failing, env=None):
        """In directory, which holds the file d/f of data, whose byte failing
        lies on a failing block, and the file ok: d/f cannot be read by
        payload, by a check (whether the manifest holds the file's hash or
        the prefix's) or by --hash of its name or of standard input."""
        ok = ref.tree_hash(b"ok\n")
        path = os.path.join(directory, "d", "f")
        with self.subTest(tool="payload"):
            expected = ref.Result(
                ref.manifest_text([("ok", ok)]),
                [b"Could not read " + os.fsencode(
                    os.path.join(directory, ".", "d", "f"))],
                [(b"ok", ok)])
            self.assert_run_matches(directory, expected,
                                    self.run_payload(directory, env=env))
        for recorded, manifest in ((data, "the file's"),
                                   (data[:failing], "the prefix's")):
            with self.subTest(tool="payload-verify", manifest=manifest):
                with open(os.path.join(directory, MANIFEST), "wb") as f:
                    f.write(ref.manifest_text(
                        [("d/f", ref.tree_hash(recorded)), ("ok", ok)]))
                run = self.run_verify(directory, env=env)
                self.assertEqual(
                    (run.status, run.stdout, run.stderr),
                    (1, b"MISSING d/f\tcannot be read\n"
                     b"2 files checked: 0 failed, 1 missing, 0 moved, "
                     b"0 unlisted, 0 skipped\n", b""))
        with self.subTest(tool="--hash"):
            run = e2e.run_process(e2e.EMULATOR + [VERIFY, "--hash", "d/f"],
                                  directory, env=env)
            self.assertEqual((run.status, run.stdout, run.stderr),
                             (1, b"", b"payload-verify: d/f: read error\n"))
        with self.subTest(tool="--hash -"):
            with open(path, "rb") as stdin:
                run = subprocess.run(
                    e2e.EMULATOR + [VERIFY, "--hash", "-"], stdin=stdin,
                    capture_output=True, env=env, timeout=e2e.RUN_TIMEOUT)
            self.assertEqual((run.returncode, run.stdout, run.stderr),
                             (1, b"", b"payload-verify: -: read error\n"))

    # (size of the file, the byte whose block fails): below the read size,
    # exactly it and above it, and more than eight groups, which workers
    # share; the failing byte where a page starts, as a disk's errors fall,
    # or elsewhere, and where a read ends.
    READ_ERROR_CASES = [
        (5000, 4096), (5000, 1000), (4097, 4096),
        (READ_SIZE, 4096), (READ_SIZE, READ_SIZE - 1),
        (READ_SIZE + 4464, 4096), (READ_SIZE + 4464, READ_SIZE),
        (9 * GROUP + 77, 4096), (9 * GROUP + 77, 3 * GROUP + 100),
    ]

    def test_read_error_after_a_prefix(self):
        """A read that meets a failing block gives the bytes before it and
        only the next read fails, as Linux reads a failing disk: on tmpfs,
        whose reads are otherwise full, the file is never taken for the
        prefix (the shim's fail-read-at)."""
        self.enter_mount_namespace()
        self.need_verify()
        for size, failing in self.READ_ERROR_CASES:
            with self.subTest(size=size, failing=failing):
                data = pseudo_random(size, size)
                directory = self.tmpfs({"d/f": data, "ok": b"ok\n"})
                self.assert_unreadable(directory, data, failing, self.shim_env(
                    PAYLOAD_FAULT_ACTION="fail-read-at",
                    PAYLOAD_FAULT_PATH=os.path.join(directory, "d", "f"),
                    PAYLOAD_FAULT_SIZE=str(failing)))

    # (size of the file, its block on the failing sector): the second block
    # of a file below the read size, of one of exactly it, above it and of
    # more than eight groups, and a block past the first read.
    FAILING_DISK_CASES = [
        (20000, 1), (READ_SIZE, 1), (READ_SIZE + 4464, 1),
        (READ_SIZE + 4464, 16), (9 * GROUP + 77, 1),
    ]

    def test_read_error_on_a_failing_disk(self):
        """The same on ext4 over a disk with a bad sector, whose reads the
        kernel itself cuts short before the failing block."""
        self.enter_mount_namespace()
        self.need_verify()
        for size, block in self.FAILING_DISK_CASES:
            with self.subTest(size=size, block=block):
                data = pseudo_random(size, size)
                directory = self.failing_disk({"d/f": data, "ok": b"ok\n"},
                                              "d/f", block)
                self.assert_unreadable(directory, data, block * 4096)

    def wait_for_the_clock(self, directory, path):
        """Returns once the file system's clock has moved past the change
        time of path, as files made in directory show it."""
        probe = os.path.join(directory, "clock-probe")
        changed = os.stat(path).st_ctime_ns
        while True:
            with open(probe, "wb") as f:
                f.write(b"t")
            if os.stat(probe).st_mtime_ns > changed:
                break
        os.unlink(probe)

    def check_lines(self, directory, stdin=None):
        """The FAILED lines and the summary of a check of directory."""
        self.need_verify()
        if stdin is None:
            run = e2e.run_process(e2e.EMULATOR + [VERIFY], directory,
                                  e2e.RUN_TIMEOUT)
        else:
            process = subprocess.run(e2e.EMULATOR + [VERIFY, "-m", "-"],
                                     cwd=directory, input=stdin,
                                     capture_output=True,
                                     timeout=e2e.RUN_TIMEOUT)
            run = fixtures.Run(process.returncode, process.stdout,
                               process.stderr)
        self.assertIsNotNone(run, "payload-verify did not finish")
        self.assertEqual((run.status, run.stderr), (1, b""))
        return run.stdout

    def test_damage_told_from_an_edit(self):
        """On ext4, a block of a file rewritten in the image while it is not
        mounted is damage: not written since the manifest; an edit, one
        with its modification time set back, a chmod after the damage and
        a copy with its times over the file are all written since. A
        manifest on standard input has no time: nothing is claimed."""
        self.enter_mount_namespace()
        for program in ("mkfs.ext4", "debugfs"):
            self.need_program(program)
        image = os.path.join(self.make_dir(), "disk.img")
        with open(image, "wb") as f:
            f.truncate(16 << 20)
        subprocess.run(["mkfs.ext4", "-q", "-F", "-b", "4096", "-O",
                        "^has_journal", image], check=True,
                       stdout=subprocess.DEVNULL)
        directory = self.make_dir()
        self.mount(directory, "ext4", image, loop=True)
        names = ["chmodded", "copied_over", "damaged", "edited",
                 "edited_back"]
        make_tree(directory, {name: pseudo_random(3 * 4096, i)
                              for i, name in enumerate(names)})
        make_tree(directory, {"other": b"other contents"})
        # Made before the manifest, in time the file system can tell.
        self.wait_for_the_clock(directory, os.path.join(directory, "other"))
        run = self.run_payload(directory)
        self.assertEqual(run.status, 1, run.stderr)
        with open(os.path.join(directory, MANIFEST), "rb") as f:
            manifest = f.read()
        with open(os.path.join(directory, "edited"), "r+b") as f:
            f.write(b"edited")
        path = os.path.join(directory, "edited_back")
        before = os.stat(path)
        with open(path, "r+b") as f:
            f.write(b"edited")
        os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
        subprocess.run(["cp", "-a", os.path.join(directory, "other"),
                        os.path.join(directory, "copied_over")], check=True)
        subprocess.run(["umount", directory], check=True)
        # One byte of the second block of each, below the file system.
        for name in ("damaged", "chmodded"):
            blocks = subprocess.run(
                ["debugfs", "-R", "blocks /" + name, image], check=True,
                capture_output=True).stdout.split()
            offset = int(blocks[1]) * 4096 + 100
            with open(image, "r+b") as f:
                f.seek(offset)
                byte = f.read(1)
                f.seek(offset)
                f.write(bytes([byte[0] ^ 0xff]))
        # Unmounted by the first mount's cleanup.
        subprocess.run(["mount", "-t", "ext4", "-o", "loop", image,
                        directory], check=True)
        os.chmod(os.path.join(directory, "chmodded"), 0o600)
        notes = {"damaged": b"not written since the manifest"}
        expected = b"".join(
            b"FAILED %s\t%s\n" % (name.encode(),
                                    notes.get(name,
                                              b"written since the manifest"))
            for name in names)
        summary = (b"6 files checked: 5 failed, 1 of them not written since "
                   b"the manifest, 0 missing, 0 moved, 0 unlisted, "
                   b"0 skipped\n")
        self.assertEqual(self.check_lines(directory), expected + summary)
        self.assertEqual(
            self.check_lines(directory, manifest),
            b"".join(b"FAILED %s\n" % name.encode() for name in names) +
            b"6 files checked: 5 failed, 0 missing, 0 moved, 0 unlisted, "
            b"0 skipped\n")

    def test_untyped_listing(self):
        """Every entry listed without a type, as XFS without ftype and some
        FUSE and network file systems list them: each is given a status."""
        directory = self.make_dir()
        make_tree(directory, dict(FAULT_TREE, **{"d01/f": b"1",
                                                 "sub/up": Link("..")}))
        expected = self.oracle(directory)
        self.assertEqual(len(expected.entries), 7)
        mark = os.path.join(self.make_dir(), "mark")
        env = self.shim_env(PAYLOAD_FAULT_ACTION="untyped",
                            PAYLOAD_FAULT_MARK=mark)
        self.assert_run_matches(directory, expected,
                                self.run_payload(directory, env=env))
        self.assertTrue(os.path.exists(mark), "the shim changed nothing")
        os.unlink(mark)
        self.assert_checks_clean(directory, expected, env=env)
        self.assertTrue(os.path.exists(mark), "the shim changed nothing")


def make_deep_tree(top, depth, name_length):
    """A chain of `depth` directories with names of name_length bytes below
    top, files at every fifth level; built descriptor-relative, since its
    paths are longer than PATH_MAX. Returns the total path length."""
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    length = 0
    try:
        for level in range(depth):
            if level % 5 == 0:
                with open("f%d" % level, "wb",
                          opener=lambda p, f, d=fd: os.open(p, f, 0o644,
                                                            dir_fd=d)) as f:
                    f.write(pseudo_random(level * 10, level))
            name = ("%03d" % level).ljust(name_length, "d")
            os.mkdir(name, dir_fd=fd)
            deeper = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = deeper
            length += name_length + 1
        os.symlink("../" * 3, "up", dir_fd=fd)
    finally:
        os.close(fd)
    return length


class ClosedStandardStreamsTest(FaultTestCase):
    """Started with standard input, output or error closed, payload writes
    the manifest an ordinary run writes: no file it opens takes the place
    of a standard stream (its messages would go into the manifest)."""

    def test_closed_streams(self):
        directory = self.make_dir()
        # A dangling link makes a message the log writes to descriptor 2.
        make_tree(directory, dict(FAULT_TREE, dangling=Link("nowhere")))
        expected = self.oracle(directory)
        self.assertTrue(expected.messages)
        for closing in ("<&- 2>&-", "2>&- >&-", "<&- >&- 2>&-", "<&-",
                        "2>&-"):
            with self.subTest(closing=closing):
                manifest = os.path.join(directory, "payload.json")
                if os.path.exists(manifest):
                    os.remove(manifest)
                run = self.run_payload(
                    directory, wrapper=["sh", "-c",
                                        'exec "$@" %s' % closing, "sh"])
                self.assertEqual(run.status, 1, run.stderr)
                self.assert_same_text(self.manifest_of(directory),
                                      expected.text, "payload.json")


class HostileTreeTest(FaultTestCase):
    """Trees built to hurt a walker; each run finishes and matches the
    reference."""

    def assert_matches_reference(self, directory, timeout=e2e.RUN_TIMEOUT,
                                 **kwargs):
        expected = self.oracle(directory)
        run = self.run_payload(directory, timeout=timeout, **kwargs)
        self.assert_run_matches(directory, expected, run)
        return expected

    def test_deeper_than_path_max(self):
        directory = self.make_dir()
        self.assertGreater(make_deep_tree(directory, 40, 200),
                           os.pathconf(directory, "PC_PATH_MAX"))
        expected = self.assert_matches_reference(directory)
        self.assertEqual(len(expected.entries), 8)
        self.assertGreater(max(len(rel) for rel, _ in expected.entries), 4096)

    def test_directory_of_200000_entries(self):
        directory = self.make_dir()
        fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
        try:
            for i in range(200000):
                os.close(os.open("%06d" % i, os.O_WRONLY | os.O_CREAT, 0o644,
                                 dir_fd=fd))
        finally:
            os.close(fd)
        make_tree(directory, {"000123": b"contents", "zz/inner": b"inner"})
        expected = self.assert_matches_reference(directory,
                                                 timeout=e2e.SLOW_TIMEOUT)
        self.assertEqual(len(expected.entries), 200001)

    def test_names_of_every_byte(self):
        directory = self.make_dir()
        every = bytes(b for b in range(1, 256) if b != ord("/"))
        layout = {bytes([b]): bytes([b]) for b in every if b != ord(".")}
        layout[every] = b"every byte"
        layout[b"ascii/" + bytes(range(1, 128)).replace(b"/", b"")] = b"ascii"
        layout[b"dir\x80/inside"] = b"below a name that is not UTF-8"
        make_tree(directory, layout)
        expected = self.assert_matches_reference(directory)
        records = [m for m in expected.messages
                   if m.startswith(b"Could not record ")]
        self.assertEqual(len(records), 128 + 2)
        self.assertEqual(len(expected.entries), 127 - 2 + 1)

    def test_names_of_255_bytes(self):
        directory = self.make_dir()
        ascii_name = "n" * 255
        utf8_name = "日" * 85
        self.assertEqual(len(utf8_name.encode()), 255)
        make_tree(directory, {
            ascii_name: b"a", utf8_name: b"u",
            "/".join(["d" * 255] * 3) + "/" + utf8_name: b"nested",
            "e" * 253 + "é": b"two-byte character at the end"})
        with self.assertRaises(OSError) as raised:
            open(os.path.join(directory, "n" * 256), "wb")
        self.assertEqual(raised.exception.errno, errno.ENAMETOOLONG)
        expected = self.assert_matches_reference(directory)
        self.assertEqual(len(expected.entries), 4)

    def test_link_cycles_and_chains(self):
        directory = self.make_dir()
        layout = fixtures.link_cycles_and_chains(directory, 6)
        for n in range(41):
            layout["dirchain/l%02d" % n] = Link("l%02d" % (n + 1))
        layout["dirchain/l41"] = Link("../other")
        layout["loop/self"] = Link("self")
        make_tree(directory, layout)
        expected = self.assert_matches_reference(directory,
                                                 timeout=LINK_TIMEOUT)
        paths = [rel for rel, _ in expected.entries]
        # Links that follow 40 links or fewer reach the file; longer chains
        # and loops are refused by the kernel and reported.
        self.assertIn(b"chain/l02", paths)
        self.assertNotIn(b"chain/l00", paths)
        self.assertIn(b"Could not read " + os.fsencode(directory) +
                      b"/./loop/self", expected.messages)

    def test_links_to_devices_and_own_descriptors(self):
        directory = self.make_dir()
        make_tree(directory, {
            "zero": Link("/dev/zero"), "urandom": Link("/dev/urandom"),
            "stdin": Link("/dev/stdin"), "fd0": Link("/proc/self/fd/0"),
            "tty": Link("/dev/tty"),
            "plain": b"p"})
        stdins = [("nothing", subprocess.DEVNULL)]
        reader, writer = os.pipe()
        self.addCleanup(os.close, reader)
        self.addCleanup(os.close, writer)
        stdins.append(("a pipe nobody writes to", reader))
        zero = os.open("/dev/zero", os.O_RDONLY)
        self.addCleanup(os.close, zero)
        stdins.append(("/dev/zero", zero))
        for label, stdin in stdins:
            with self.subTest(stdin=label):
                expected = self.reference_with_stdin(directory, stdin)
                self.assertEqual(len(expected.messages), 5)
                run = self.run_with_stdin(directory, stdin)
                self.assert_run_matches(directory, expected, run)

    def reference_with_stdin(self, directory, stdin):
        process = subprocess.run(
            [sys.executable, e2e.ORACLE, directory], cwd=directory,
            stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            timeout=LINK_TIMEOUT, start_new_session=True)
        self.assertEqual(process.returncode, 0, process.stderr)
        return ref.Result(process.stdout, process.stderr.split(b"\n")[:-1],
                          None)

    def run_with_stdin(self, directory, stdin):
        process = subprocess.Popen(e2e.payload_argv(), cwd=directory,
                                   stdin=stdin, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE,
                                   start_new_session=True)
        try:
            out, err = process.communicate(timeout=LINK_TIMEOUT)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.communicate()
            self.fail("payload hung on a link to a device or its stdin")
        self.assertEqual(out, b"")
        return e2e.Run(process.returncode, out, err)

    def test_open_file_limit(self):
        if e2e.EMULATOR:
            self.skipTest("an emulator keeps descriptors of its own below "
                          "the limit")
        directory = self.make_dir()
        make_tree(directory, e2e.descriptor_hungry_layout())
        expected = self.oracle(directory)
        for limit in (32, 16, 8):
            with self.subTest(limit=limit):
                run = self.run_payload(
                    directory, preexec_fn=lambda n=limit: resource.setrlimit(
                        resource.RLIMIT_NOFILE, (n, n)))
                self.assert_run_matches(directory, expected, run)

    def test_threads_refused(self):
        """With no thread to be had (a process limit of one for the user it
        runs as), the calling thread walks and hashes alone."""
        if e2e.EMULATOR:
            self.skipTest("the emulator needs threads of its own")
        if os.geteuid() != 0:
            self.skipTest("needs root to run under a user of its own")
        directory = self.make_dir()
        make_tree(directory, FAULT_TREE)
        os.chmod(directory, 0o777)
        expected = self.oracle(directory)
        # A user no other process runs as, so that the limit leaves this
        # process alone and refuses every thread it starts.
        uid = 54321

        def one_process():
            os.setgroups([])
            resource.setrlimit(resource.RLIMIT_NPROC, (1, 1))
            os.setgid(uid)
            os.setuid(uid)

        run = self.run_payload(directory, preexec_fn=one_process,
                               program=self.reachable_payload())
        self.assert_run_matches(directory, expected, run)

    def test_openssl_configuration_ignored(self):
        """A libcrypto configuration asking for a provider that is not there
        would leave no SHA-256; the tool reads none."""
        directory = self.make_dir()
        make_tree(directory, FAULT_TREE)
        expected = self.oracle(directory)
        config = os.path.join(self.make_dir(), "fips.cnf")
        with open(config, "w") as f:
            f.write("openssl_conf = init\n[init]\nalg_section = algorithms\n"
                    "[algorithms]\ndefault_properties = fips=yes\n")
        env = dict(os.environ, OPENSSL_CONF=config)
        run = self.run_payload(directory, env=env)
        self.assert_run_matches(directory, expected, run)


OUT_OF_MEMORY = re.compile(
    rb"\A\[\d{4}/\d{6}:ERROR:manifest_generator\.cc\(\d+\)\] "
    rb"Out of memory: payload\.json was not written\n\Z")
OLD_MANIFEST = b"the manifest of an earlier run\n"


class DescriptorShortageTest(FaultTestCase):
    """Started with most of its open-file limit taken by descriptors it
    inherited, payload waits for its own to close rather than leave a file
    out; when even the least it needs cannot be had (the root, the staging
    file and one more), one line names the limit, status 0, and the old
    manifest stays as it was."""

    LIMIT = 32
    OLD = fixtures.EMPTY_MANIFEST

    def prepare(self):
        directory = self.make_dir()
        make_tree(directory, fixtures.NESTED_LAYOUT)
        return directory, self.oracle(directory)

    def assert_refused(self, directory, run, error=errno.EMFILE, limit=LIMIT):
        limit = ("open-file limit %d" % limit if error == errno.EMFILE
                 else "the system's open-file table is full")
        self.assertEqual(self.messages_of(run), [
            b"Out of descriptors (%s): payload.json was not written" %
            limit.encode()])
        self.assertEqual(run.status, 0)
        self.assertEqual(self.manifest_of(directory), self.OLD)
        top = {path.split("/")[0] for path in fixtures.NESTED_LAYOUT}
        self.assertEqual(self.listing(directory), sorted(top | {MANIFEST}),
                         "a staging file was left behind")

    def least_needed(self, directory):
        """The root, the staging file (and its lock, unless it can be made
        unnamed) and one directory or file at a time."""
        try:
            os.close(os.open(directory, os.O_TMPFILE | os.O_WRONLY))
            return 3
        except OSError:
            return 4

    def test_few_free_descriptors(self):
        if e2e.EMULATOR:
            self.skipTest("an emulator keeps descriptors of its own below "
                          "the limit")
        directory, expected = self.prepare()
        least = self.least_needed(directory)
        for free in range(1, 7):
            with self.subTest(free=free):
                make_tree(directory, {MANIFEST: self.OLD})
                run = self.run_payload(
                    directory,
                    **fixtures.leaving_free_descriptors(free, self.LIMIT))
                if free < least:
                    self.assert_refused(directory, run)
                else:
                    self.assert_run_matches(directory, expected, run)

    def test_free_descriptors_low_in_the_table(self):
        """Descriptors inherited at the top of the table, the free ones
        below, where workers keep the files they read to close them in runs:
        with as many workers as the free ones allow, what they keep is let
        go once an open lacks one, and no file is left out."""
        if e2e.EMULATOR:
            self.skipTest("an emulator keeps descriptors of its own below "
                          "the limit")
        directory = self.make_dir()
        make_tree(directory, fixtures.descriptor_hungry_layout())
        expected = self.oracle(directory)
        for free in (10, 20, 31):
            with self.subTest(free=free):
                run = self.run_payload(
                    directory,
                    **fixtures.leaving_free_descriptors(free, 64, low=True))
                self.assert_run_matches(directory, expected, run)

    def test_injected_shortage(self):
        """EMFILE or ENFILE injected into one open on one processor, at the
        walk's first directory, a directory below, the staging file and a
        file below: tried again, the manifest is whole. Injected into every
        open from the walk's first directory on, none can come: the one
        line."""
        self.need_strace()
        if shutil.which("taskset") is None:
            self.skipTest("taskset is missing")
        directory, expected = self.prepare()
        # One worker, and too few small files to bring in the waiting ones:
        # the opens come in one order, on one thread.
        one_processor = ["taskset", "-c", "0"]
        log = self.strace_log()
        self.run_payload(directory, one_processor +
                         self.strace(log, "-e", "trace=openat"))
        calls = [line for line in self.read_log(log).splitlines()
                 if b"openat(" in line]
        os.unlink(os.path.join(directory, MANIFEST))

        def number_of(pattern):
            for number, call in enumerate(calls, 1):
                if re.search(pattern, call):
                    return number
            self.fail("no call like %r in %r" % (pattern, calls))

        walk = rb'openat\(\d+, "\.", O_RDONLY\|O_NONBLOCK\|O_CLOEXEC\|'
        points = [
            ("the walk's first directory", walk),
            ("a directory below", rb'"e", O_RDONLY\|O_NONBLOCK'),
            ("the staging file", rb'O_TMPFILE'),
            ("a file below", rb'"y", O_RDONLY'),
        ]
        def injected(error, when):
            make_tree(directory, {MANIFEST: self.OLD})
            log = self.strace_log()
            run = self.run_payload(directory, one_processor + self.strace(
                log, "-e", "trace=openat", "-e",
                "inject=openat:error=%s:when=%s" % (error, when)))
            self.assert_injected(log)
            return run

        for error in ("EMFILE", "ENFILE"):
            for label, pattern in points:
                with self.subTest(label, error=error):
                    run = injected(error, "%d" % number_of(pattern))
                    self.assert_run_matches(directory, expected, run)
            with self.subTest("every open from the walk on", error=error):
                run = injected(error, "%d+" % number_of(walk))
                self.assert_refused(
                    directory, run, getattr(errno, error),
                    resource.getrlimit(resource.RLIMIT_NOFILE)[0])


class AddressSpaceTest(FaultTestCase):
    """A small address space, on one processor and on all: payload either
    writes the exact manifest or says in one line that memory ran out,
    status 0, and keeps the old manifest; never a signal, an uncaught
    exception or a failed check."""

    def test_address_space_limits(self):
        reason = fixtures.address_space_not_the_programs(e2e.PAYLOAD,
                                                        e2e.EMULATOR)
        if reason:
            self.skipTest(reason)
        directory = self.make_dir()
        fixtures.many_small_files(directory)
        expected = self.oracle(directory)
        manifest = os.path.join(directory, os.fsdecode(ref.OUTPUT_NAME))
        listing = sorted(os.listdir(directory) + [os.path.basename(manifest)])
        all_cores = len(os.sched_getaffinity(0))
        finished = {}
        for mib in fixtures.ADDRESS_SPACE_LIMITS:
            for cores in sorted({1, all_cores}):
                with self.subTest(limit_mib=mib, cores=cores):
                    with open(manifest, "wb") as f:
                        f.write(OLD_MANIFEST)
                    run = self.run_payload(
                        directory, preexec_fn=fixtures.limited(mib, cores))
                    if fixtures.loader_refused(run):
                        continue
                    finished[mib, cores] = run.status == 1
                    if run.status == 1:
                        self.assertEqual(run.stderr, b"")
                        self.assert_same_text(self.manifest_of(directory),
                                              expected.text, "payload.json")
                    else:
                        self.assertEqual(run.status, 0, run.stderr)
                        self.assertRegex(run.stderr, OUT_OF_MEMORY)
                        with open(manifest, "rb") as f:
                            self.assertEqual(f.read(), OLD_MANIFEST)
                    # No staging file is left behind.
                    self.assertEqual(sorted(os.listdir(directory)), listing)
        fixtures.assert_threads_leave_room(self, finished, all_cores)


def main():
    global SHIM, VERIFY, SHORT_READ_FS
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--payload")
    parser.add_argument("--verify")
    parser.add_argument("--shim", default="")
    parser.add_argument("--fuse", default="")
    parser.add_argument("--emulator", default="")
    args, rest = parser.parse_known_args()
    if args.payload:
        e2e.PAYLOAD = os.path.abspath(args.payload)
    if args.verify:
        VERIFY = os.path.abspath(args.verify)
    if args.shim:
        SHIM = os.path.abspath(args.shim)
    if args.fuse:
        SHORT_READ_FS = os.path.abspath(args.fuse)
    e2e.EMULATOR = e2e.emulator_command(args.emulator)
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
