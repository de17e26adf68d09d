#!/usr/bin/env python3
"""Runs payload on a tree holding a sparse file of just over 5 GiB, with data
on both sides of the 2 GiB and 4 GiB offsets and in its short last block, and
checks the manifest against Python's hashlib. A build without 64-bit file
offsets fails to open, size or read such a file.

Usage: large_file_test.py --payload BINARY [--emulator "PREFIX"]
"""

import argparse
import base64
import bisect
import errno
import hashlib
import json
import os
import shlex
import subprocess
import sys
import tempfile

BLOCK_SIZE = 4096
BRANCH_FACTOR = 128
GIB = 1 << 30
SIZE = 5 * GIB + 123
# Data written into the otherwise empty file, at offsets that a 32-bit
# offset would wrap or truncate.
PATCHES = [
    (0, b"start of a large file"),
    (2 * GIB - 5, b"across 2 GiB"),
    (4 * GIB - 7, b"across 4 GiB"),
    (4 * GIB + BLOCK_SIZE * 1000 + 17, b"past 4 GiB"),
    (SIZE - 23, b"in the last short block"),
]


def data_ranges(fd, size):
    """The (start, end) ranges that are not holes; the whole file where the
    file system cannot tell."""
    ranges = []
    offset = 0
    while offset < size:
        try:
            start = os.lseek(fd, offset, os.SEEK_DATA)
        except OSError as e:
            if e.errno == errno.ENXIO:  # only a hole after offset
                break
            return [(0, size)]
        end = os.lseek(fd, start, os.SEEK_HOLE)
        ranges.append((start, end))
        offset = end
    return ranges


def tree_hash_sparse(path):
    """Root hash streamed block by block; blocks inside holes are all zeros
    and share one digest, so only the data blocks are read."""
    zero_digest = hashlib.sha256(bytes(BLOCK_SIZE)).digest()
    with open(path, "rb") as f:
        fd = f.fileno()
        size = os.fstat(fd).st_size
        ranges = data_ranges(fd, size)
        starts = [start for start, _ in ranges]
        level = bytearray()
        for offset in range(0, max(size, 1), BLOCK_SIZE):
            length = min(BLOCK_SIZE, size - offset)
            i = bisect.bisect_right(starts, offset + length - 1) - 1
            in_data = i >= 0 and ranges[i][1] > offset
            if in_data or length < BLOCK_SIZE:
                level += hashlib.sha256(os.pread(fd, length, offset)).digest()
            else:
                level += zero_digest
    group = BRANCH_FACTOR * 32
    while len(level) > 32:
        level = b"".join(hashlib.sha256(level[i:i + group]).digest()
                         for i in range(0, len(level), group))
    return base64.urlsafe_b64encode(bytes(level)).rstrip(b"=").decode()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--payload", required=True)
    parser.add_argument("--emulator", default="")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as tree:
        big = os.path.join(tree, "big.bin")
        with open(big, "wb") as f:
            f.truncate(SIZE)
            for offset, data in PATCHES:
                f.seek(offset)
                f.write(data)
        with open(os.path.join(tree, "small.txt"), "wb") as f:
            f.write(b"small\n")
        expected = {"big.bin": tree_hash_sparse(big),
                    "small.txt": tree_hash_sparse(os.path.join(tree, "small.txt"))}

        command = shlex.split(args.emulator) + [os.path.abspath(args.payload)]
        run = subprocess.run(command, cwd=tree, capture_output=True)
        failures = []
        if run.returncode != 1:
            failures.append(f"exit status {run.returncode}, expected 1")
        if run.stderr:
            failures.append("messages: " + run.stderr.decode(errors="replace"))
        try:
            with open(os.path.join(tree, "payload.json"), "rb") as f:
                manifest = json.load(f)
            recorded = {e["path"]: e["root_hash"] for e in manifest["files"]}
        except (OSError, ValueError, KeyError, TypeError) as e:
            failures.append(f"no readable manifest: {e}")
            recorded = {}
        for path, root_hash in expected.items():
            if recorded.get(path) != root_hash:
                failures.append(f"{path}: recorded {recorded.get(path)}, "
                                f"expected {root_hash}")
        if recorded.keys() - expected.keys():
            failures.append(f"extra entries: {sorted(recorded.keys() - expected.keys())}")

    if failures:
        print("\n".join(failures), file=sys.stderr)
        return 1
    print(f"{SIZE}-byte sparse file: root hash {expected['big.bin']} as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
