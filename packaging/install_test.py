#!/usr/bin/env python3
"""Builds the two tools alone from the source tree, as scripts/demo.sh
builds them (no tests, only the targets payload and payload-verify), then
installs that build with `cmake --install` into a temporary prefix and
checks what lands there: both programs, that run, their man pages, the
same text as the sources, and the bash completion.

Usage: install_test.py --source DIR [--cmake CMAKE] [--jobs N]
                       [-- CMAKE_CONFIGURE_ARGUMENT...]
"""

import argparse
import gzip
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ARGS = None
CONFIGURE = []
PROGRAMS = ("payload", "payload-verify")


class InstallTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="install_test.")
        self.addCleanup(shutil.rmtree, self.work)

    def run_cmake(self, *args):
        process = subprocess.run([ARGS.cmake] + list(args),
                                 capture_output=True, text=True)
        self.assertEqual(process.returncode, 0,
                         "cmake %s:\n%s%s" % (" ".join(args),
                                              process.stdout[-4000:],
                                              process.stderr[-4000:]))

    def test_install_of_the_two_tools(self):
        build = os.path.join(self.work, "build")
        prefix = os.path.join(self.work, "prefix")
        self.run_cmake("-S", ARGS.source, "-B", build,
                       "-DPAYLOAD_BUILD_TESTS=OFF", *CONFIGURE)
        self.run_cmake("--build", build, "-j", str(ARGS.jobs), "--target",
                       *PROGRAMS)
        self.run_cmake("--install", build, "--prefix", prefix)
        for program in PROGRAMS:
            with self.subTest(program):
                binary = os.path.join(prefix, "bin", program)
                self.assertTrue(os.access(binary, os.X_OK), binary)
                page = os.path.join(prefix, "share", "man", "man1",
                                    program + ".1.gz")
                with gzip.open(page, "rb") as f:
                    installed = f.read()
                with open(os.path.join(ARGS.source, "packaging",
                                       program + ".1"), "rb") as f:
                    self.assertEqual(installed, f.read())
        version = subprocess.run(
            [os.path.join(prefix, "bin", "payload-verify"), "--version"],
            capture_output=True)
        self.assertEqual(version.returncode, 0, version.stderr)
        self.assertTrue(version.stdout.startswith(b"payload-verify "))
        self.assertTrue(os.path.isfile(os.path.join(
            prefix, "share", "bash-completion", "completions",
            "payload-verify")))


def main():
    global ARGS, CONFIGURE
    argv = sys.argv[1:]
    if "--" in argv:
        CONFIGURE = argv[argv.index("--") + 1:]
        argv = argv[:argv.index("--")]
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--source", required=True)
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--jobs", type=int, default=2)
    ARGS, rest = parser.parse_known_args(argv)
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
