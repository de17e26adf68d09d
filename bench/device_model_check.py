#!/usr/bin/env python3
"""Checks the device model against its own arithmetic, by hand (root):

  python3 bench/device_model_check.py [path/to/device_model]

A sequential read of one large file must take about its size at the
profile's rate (plus each command's fixed costs); 4 KiB reads of small files
spread over the disk, in a random order by one reader, must take about
their count times a seek over the distance between them and half a
revolution; from 32 readers at once, a disk with command queuing must serve
them far faster and one without no faster. The expected times are worked out here from the layout the
model promises (a sorted walk, 4 KiB blocks, a block per directory), not
taken from the model. Runs in a mount namespace of its own; a few seconds.
"""
import concurrent.futures
import math
import os
import random
import subprocess
import sys
import tempfile
import time

# The profiles' parameters as the model documents them.
PROFILES = {
    "sata": dict(rate=180e6, media=180e6, seek_min=0.8e-3, seek_max=16e-3,
                 half=4.17e-3, overhead=0, latency=0, capacity=2e12),
    "usb": dict(rate=35e6, media=180e6, seek_min=0.8e-3, seek_max=16e-3,
                half=4.17e-3, overhead=0.25e-3, latency=0, capacity=2e12),
    "sd": dict(rate=20e6, media=20e6, seek_min=0, seek_max=0, half=0,
               overhead=0.5e-3, latency=0, capacity=64e9),
    "net": dict(rate=110e6, media=110e6, seek_min=0, seek_max=0, half=0,
                overhead=0, latency=1.5e-3, capacity=1e12),
}
TOLERANCE = 0.10
BLOCK = 4096
CHUNK = 1 << 20


def mounted(model, source, mountpoint, profile):
    process = subprocess.Popen(
        [model, f"--profile={profile}", source, mountpoint],
        stdout=subprocess.PIPE, text=True)
    if process.stdout.readline() != "mounted\n":
        raise SystemExit("the model did not mount")
    return process


def unmount(process, mountpoint):
    subprocess.run(["umount", mountpoint], check=True)
    process.wait(timeout=30)


def layout(source):
    """Device offset of every file below SOURCE, as the model lays them."""
    offsets = {}
    at = 0

    def walk(directory):
        nonlocal at
        for name in sorted(os.listdir(directory)):
            path = os.path.join(directory, name)
            if os.path.isdir(path):
                at += BLOCK
                walk(path)
            else:
                offsets[os.path.relpath(path, source)] = at
                at += -(-os.path.getsize(path) // BLOCK) * BLOCK

    walk(source)
    return offsets


def read_one(mountpoint, name):
    with open(os.path.join(mountpoint, name), "rb", buffering=0) as f:
        f.read(BLOCK)


def seek(p, distance):
    if distance == 0:
        return 0.0
    return (p["seek_min"] + (p["seek_max"] - p["seek_min"])
            * math.sqrt(distance / p["capacity"]) + p["half"])


def check(name, took, expected):
    ok = abs(took - expected) <= TOLERANCE * expected
    print(f"{'ok  ' if ok else 'FAIL'} {name}: {took:.3f} s, expected "
          f"{expected:.3f} s ({took / expected:.3f}x)")
    return ok


def main():
    model = os.path.realpath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(__file__), "..", "build", "bench", "device_model"))
    if os.environ.get("DEVICE_MODEL_NAMESPACE") is None:
        if os.getuid() != 0:
            raise SystemExit("run as root: the check mounts in a namespace")
        env = dict(os.environ, DEVICE_MODEL_NAMESPACE="1")
        os.execvpe("unshare", ["unshare", "-m", "--propagation", "private",
                               sys.executable, __file__, model], env)
    passed = True
    with tempfile.TemporaryDirectory() as work:
        big = os.path.join(work, "big")
        small = os.path.join(work, "small")
        mountpoint = os.path.join(work, "mnt")
        os.makedirs(big)
        os.makedirs(small)
        os.makedirs(mountpoint)
        size = 96 << 20
        with open(os.path.join(big, "file"), "wb") as out:
            out.write(os.urandom(size))
        # Small files 1 GiB apart: sparse fillers hold the space between.
        count = 120
        for i in range(count):
            with open(os.path.join(small, f"f{i:03d}"), "wb") as out:
                out.write(os.urandom(BLOCK))
            with open(os.path.join(small, f"f{i:03d}.pad"), "wb") as out:
                out.truncate(1 << 30)
        offsets = layout(small)

        for profile, p in PROFILES.items():
            process = mounted(model, big, mountpoint, profile)
            try:
                start = time.monotonic()
                with open(os.path.join(mountpoint, "file"), "rb",
                          buffering=0) as f:
                    while f.read(CHUNK):
                        pass
                took = time.monotonic() - start
            finally:
                unmount(process, mountpoint)
            commands = -(-size // CHUNK)
            # Read-ahead keeps the next command queued: one latency.
            expected = (size / p["rate"] + commands * p["overhead"]
                        + p["latency"])
            passed &= check(f"{profile}: sequential read of {size >> 20} MiB "
                            f"(size / rate {size / p['rate']:.3f} s)",
                            took, expected)

        order = [f"f{i:03d}" for i in range(count)]
        serial_expected = {}
        random.Random(1).shuffle(order)
        for profile in ("sata", "usb"):
            p = PROFILES[profile]
            process = mounted(model, small, mountpoint, profile)
            try:
                start = time.monotonic()
                for name in order:
                    read_one(mountpoint, name)
                took = time.monotonic() - start
            finally:
                unmount(process, mountpoint)
            expected = 0.0
            head = 0
            for name in order:
                expected += (seek(p, abs(offsets[name] - head)) + p["overhead"]
                             + BLOCK / p["rate"])
                head = offsets[name] + BLOCK
            serial_expected[profile] = expected
            average = expected / count
            passed &= check(f"{profile}: {count} random 4 KiB reads "
                            f"({average * 1e3:.2f} ms each)", took, expected)
        # The same reads from 32 readers at once: a disk with command
        # queuing serves them in the order of their places, its seeks
        # shorter (never less than the shortest seek and half a turn each);
        # one without serves them as they come, no faster.
        for profile, most in (("sata", 0.85), ("usb", 1 + TOLERANCE)):
            process = mounted(model, small, mountpoint, profile)
            try:
                start = time.monotonic()
                with concurrent.futures.ThreadPoolExecutor(32) as pool:
                    list(pool.map(lambda name: read_one(mountpoint, name),
                                  order))
                took = time.monotonic() - start
            finally:
                unmount(process, mountpoint)
            serial = serial_expected[profile]
            p = PROFILES[profile]
            least = count * (p["seek_min"] + p["half"] + p["overhead"]
                             + BLOCK / p["rate"])
            ok = least <= took <= most * serial
            print(f"{'ok  ' if ok else 'FAIL'} {profile}: the same reads from "
                  f"32 readers: {took:.3f} s, at least {least:.3f} s, at "
                  f"most {most:.2f}x one reader's {serial:.3f} s "
                  f"({took / serial:.3f}x)")
            passed &= ok
    print("all checks passed" if passed else "some checks FAILED")
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main())
