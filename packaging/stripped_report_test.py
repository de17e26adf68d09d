#!/usr/bin/env python3
"""Strips a copy of payload as the Debian package build does (dh_strip: the
debug information into a separate file, then strip with .comment and .note
removed, then a debug link), makes its digest fail with a preloaded shim and
checks that the fatal report still names the failing function. Without
--strip and --objcopy, BINARY is taken as it is, e.g. the one a package
installed, and must already be stripped.

Usage: stripped_report_test.py --payload BINARY --shim LIBRARY
           --readelf READELF [--strip STRIP --objcopy OBJCOPY]
           [--emulator "PREFIX"]
"""

import argparse
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

ARGS = None


def emulator_command(text):
    """CMake's ";"-separated list of a cross build, or a shell command line."""
    if ";" in text:
        return [part for part in text.split(";") if part]
    return shlex.split(text)


def section_names(readelf, path):
    listing = subprocess.run([readelf, "-S", "-W", path], check=True,
                             capture_output=True, text=True).stdout
    return set(re.findall(r"\]\s+(\.\S+)", listing))


class StrippedReportTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="stripped_report_test.")
        self.addCleanup(shutil.rmtree, self.work)

    def strip_as_packaged(self):
        if not ARGS.strip:
            return ARGS.payload
        binary = os.path.join(self.work, "payload")
        debug = binary + ".debug"
        shutil.copy2(ARGS.payload, binary)
        for command in (
                [ARGS.objcopy, "--only-keep-debug", "--compress-debug-sections",
                 binary, debug],
                [ARGS.strip, "--remove-section=.comment",
                 "--remove-section=.note", binary],
                [ARGS.objcopy, "--add-gnu-debuglink", debug, binary]):
            subprocess.run(command, check=True)
        os.unlink(debug)
        return binary

    def run_failing(self, binary):
        tree = os.path.join(self.work, "tree")
        os.mkdir(tree)
        with open(os.path.join(tree, "file"), "wb") as f:
            f.write(b"contents to hash\n")
        env = dict(os.environ)
        emulator = emulator_command(ARGS.emulator)
        if emulator:
            # A static user-mode emulator hands this to the target's loader
            # only; LD_PRELOAD itself would reach the host's programs too.
            env["QEMU_SET_ENV"] = "LD_PRELOAD=" + ARGS.shim
        else:
            env["LD_PRELOAD"] = ARGS.shim
            asan = env.get("ASAN_OPTIONS", "")
            env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + \
                "verify_asan_link_order=0"
        return subprocess.run(emulator + [binary], cwd=tree, env=env,
                              capture_output=True, timeout=300)

    def test_report_names_functions_after_stripping(self):
        binary = self.strip_as_packaged()
        sections = section_names(ARGS.readelf, binary)
        self.assertNotIn(".symtab", sections)
        self.assertNotIn(".debug_info", sections)
        self.assertIn(".dynsym", sections)

        result = self.run_failing(binary)
        report = result.stderr.decode("utf-8", "replace")
        self.assertEqual(result.returncode, -signal.SIGABRT, report)
        self.assertIn("Check failed: EVP_DigestUpdate", report)
        frames = re.findall(r"^#\d+ 0x[0-9a-f]+ (.*)$", report, re.MULTILINE)
        self.assertTrue(frames, report)
        # The function whose check failed, named from the stripped binary.
        self.assertTrue(
            any(f.startswith("payload::SecureHash::AddBytes(") for f in frames),
            report)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for option in ("--payload", "--shim", "--readelf"):
        parser.add_argument(option, required=True)
    parser.add_argument("--strip")
    parser.add_argument("--objcopy")
    parser.add_argument("--emulator", default="")
    ARGS, rest = parser.parse_known_args()
    if bool(ARGS.strip) != bool(ARGS.objcopy):
        parser.error("--strip and --objcopy go together")
    ARGS.payload = os.path.abspath(ARGS.payload)
    ARGS.shim = os.path.abspath(ARGS.shim)
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
