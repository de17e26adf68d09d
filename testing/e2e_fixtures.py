"""Fixtures shared by the end-to-end tests of payload and payload-verify:
trees made from layouts, processes run with a deadline, the emulator prefix
of a cross build, and the layouts both tools are checked on."""

import os
import random
import resource
import shlex
import shutil
import signal
import socket
import stat
import subprocess

RUN_TIMEOUT = 120
EMPTY_MANIFEST = (b'{"block_size":4096,"files":[],"format":"treehash",'
                  b'"hash_block_size":4096}')
DROP_DAC = ["capsh", "--drop=cap_dac_override,cap_dac_read_search", "--",
            "-c", 'exec "$@"', "unprivileged"]


class Run:
    def __init__(self, status, stdout, stderr):
        self.status = status
        self.stdout = stdout
        self.stderr = stderr


def run_process(argv, cwd, timeout=RUN_TIMEOUT, **kwargs):
    """Runs argv in its own process group; returns a Run, or None when it
    did not finish within timeout seconds (the group is then killed)."""
    process = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               start_new_session=True, umask=0o022, **kwargs)
    try:
        stdout, stderr = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        return None
    return Run(process.returncode, stdout, stderr)


def reachable_copy(program, directory):
    """A copy of program in directory, which is opened to every user, so
    that a test may run it under another user even from a checkout inside a
    private directory. Returns the copy's path."""
    os.chmod(directory, 0o755)
    copy = os.path.join(directory, os.path.basename(program))
    shutil.copy2(program, copy)
    os.chmod(copy, 0o755)
    return copy


def make_tree(root, layout, modes=None):
    """Creates the files of layout below root. Keys are relative paths (str or
    bytes); values are bytes (contents), a Link, FIFO or SOCKET. modes maps
    relative paths to permission bits, applied deepest first at the end."""
    root = os.fsencode(root)
    for relative, value in layout.items():
        path = os.path.join(root, os.fsencode(relative))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if isinstance(value, bytes):
            with open(path, "wb") as f:
                f.write(value)
        elif isinstance(value, Link):
            os.symlink(os.fsencode(value.target), path)
        elif value is FIFO:
            os.mkfifo(path)
        elif value is SOCKET:
            with socket.socket(socket.AF_UNIX) as s:
                s.bind(path)
        else:
            raise TypeError(value)
    for relative in sorted(modes or {}, key=len, reverse=True):
        os.chmod(os.path.join(root, os.fsencode(relative)), modes[relative])


class Link:
    def __init__(self, target):
        self.target = target


FIFO, SOCKET = object(), object()

# Entries named almost, or exactly but of another type or place, as payload
# stages payload.json: all of them the user's, listed and checked like any
# other file. Beside them "a" holds b"a".
STAGING_LOOK_ALIKES = {
    ".tmp0123456789abcdef": b"precious\n",  # the bare form, for another target
    ".other.json.tmp0123456789abcdef": b"another target",
    ".payload.json.tmp0123456789ABCDEF": b"upper case",
    ".payload.json.tmp0123456789abcde": b"15 digits",
    ".payload.json.tmp0123456789abcdef0": b"17 digits",
    "payload.json.tmp0123456789abcdef": b"no leading dot",
    "sub/.payload.json.tmp0123456789abcdef": b"not in the root",
    ".payload.json.tmp1111111111111111": Link("a"),
    ".payload.json.tmp2222222222222222/x": b"in a directory of that name",
}


def emulator_command(text):
    """The command that runs a target binary, from --emulator: CMake's list
    (";"-separated) of a cross build, or a shell-quoted command line."""
    if ";" in text:
        return [part for part in text.split(";") if part]
    return shlex.split(text)


def open_deep_directory(top):
    """Makes 17 nested directories of 250-byte names below top, a full path
    longer than PATH_MAX, and returns a descriptor of the deepest."""
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    for _ in range(17):
        os.mkdir("d" * 250, dir_fd=fd)
        deeper = os.open("d" * 250, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = deeper
    return fd


def leaving_free_descriptors(free, limit=32, low=False):
    """Keyword arguments for run_process that start the program as a
    parent leaving descriptors open would: all but `free` of an open-file
    limit of `limit` taken, on /dev/null, from 3 up, or with low from the
    limit down, so that the free numbers are the lowest."""
    def apply():
        os.closerange(3, resource.getrlimit(resource.RLIMIT_NOFILE)[0])
        taken = range(3 + free, limit) if low else range(3, limit - free)
        for number in taken:
            os.dup2(0, number)
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
    return {"preexec_fn": apply, "close_fds": False}


# Nested directories, files at every depth and one file shared between
# workers: every open of the walk and of the hashing has its turn.
NESTED_LAYOUT = {
    "a": b"a\n",
    "d/x": b"x\n",
    "d/y": b"y\n",
    "d/e/f/g": b"g\n",
    "k/l/m/n": random.Random(4).randbytes(70000),
    "big.bin": random.Random(5).randbytes(9 * 128 * 4096 + 77),
}


def descriptor_hungry_layout():
    """40 chains of five nested directories with four files each, and six
    files large enough to be shared between workers: a tree that keeps many
    descriptors open at once."""
    layout = {}
    for d in range(40):
        path = "/".join("d%02d_%d" % (d, k) for k in range(5))
        for f in range(4):
            layout["%s/f%d" % (path, f)] = pseudo_random(f * 700 + d, d)
    for i in range(6):
        layout["big%d" % i] = pseudo_random(9 * 128 * 4096 + i, i)
    return layout


def pseudo_random(size, seed):
    return random.Random(seed).randbytes(size)


def remove_tree(path):
    """Removes a test tree, giving back the permissions tests took away."""
    if not os.path.lexists(path):
        return
    os.chmod(path, 0o700)
    # Descriptor-relative, so that paths longer than PATH_MAX work too.
    for _, subdirectories, _, fd in os.fwalk(path):
        for name in subdirectories:
            if not stat.S_ISLNK(os.stat(name, dir_fd=fd,
                                        follow_symlinks=False).st_mode):
                os.chmod(name, 0o700, dir_fd=fd)
    shutil.rmtree(path)


MANIFEST_FIXTURES = [
    ("empty directory", {}),
    ("one file", {"a.txt": b"hello\n"}),
    ("byte order", {"A": b"1", "a.txt": b"2", "a/z": b"3", "b": b"4",
                    "a-b": b"5", "a0": b"6", "B/c": b"7"}),
    ("block boundaries", {
        "0": b"", "1": b"x", "4095": pseudo_random(4095, 1),
        "4096": pseudo_random(4096, 2), "4097": pseudo_random(4097, 3),
        "8192": pseudo_random(8192, 4), "128x": pseudo_random(128 * 4096, 5),
        "129x": pseudo_random(128 * 4096 + 1, 6)}),
    ("hidden", {".hidden": b"h", ".dir/x": b"x", ".dir/.y": b"y"}),
    ("utf-8 names", {"café": b"1", "cafe\u0301": b"2", "日本/語.txt": b"3",
                     "\U0001F600.txt": b"4", "sep\u2028": b"5",
                     "nel\u0085": b"6"}),
    ("json escapes", {"new\nline": b"1", 'quote"': b"2", "back\\slash": b"3",
                      "less<than": b"4", "esc\x1b": b"5", "tab\t": b"6",
                      "del\x7f": b"7", "ctl\x01\x1f\x0b\x0c\x08\r": b"8",
                      "sl/ash": b"9"}),
    ("links", {"real/f": b"target", "file_link": Link("real/f"),
               "dir_link": Link("real"), "dangling_dir": Link("missing/"),
               "dangling": Link("missing"), "chain": Link("file_link")}),
    ("cycles", {"sub/f": b"f", "sub/loop": Link(".."), "sub/self": Link("."),
                "top_self": Link("."), "sub/deeper/up": Link("../.."),
                "other/g": b"g", "sub/sibling": Link("../other")}),
    ("parent steps", {"...": b"1", "..a": b"2", ". .": b"3", ".. ": b"4",
                      "d/.../x": b"5", "d/.../y/z": b"6", "a..b": b"7",
                      "d/ok": b"8"}),
    ("special files", {"fifo": FIFO, "socket": SOCKET,
                       "device": Link("/dev/null"), "plain": b"p"}),
    ("non-utf-8 names", {b"\xff.txt": b"1", b"d\xe9/f": b"2",
                         b"\xc0\xaf": b"3", b"\xed\xa0\x80": b"4",
                         b"ok\xe6\x97": b"5", "ok.txt": b"6"}),
    ("escaped message paths", {
        "gone\n": Link("x"), "gone\\": Link("x"), "gone\x7f": Link("x"),
        "gone\x1b": Link("x"), "gone\u0085": Link("x"),
        "gone\u2028": Link("x"), 'gone"<é日😀': Link("x")}),
    ("format characters in message paths", {
        "gone\u202e": Link("x"), "gone\u2066\u200b": Link("x"),
        "gone\u00ad": Link("x"), "gone\U000e0041": Link("x"),
        "gone\u0600": Link("x")}),
    ("nested manifests", {"sub/payload.json": b"{}",
                          "payload.json.old": b"old", "payload.jsonx": b""}),
]


# Address-space limits (ulimit -v), in MiB: from one the tools barely start
# in, through those where their threads alone once took it all, to ample.
ADDRESS_SPACE_LIMITS = (12, 13, 14, 16, 20, 24, 32, 48, 64, 96, 128, 192, 256)


def many_small_files(directory, count=60000, per_directory=200):
    """count small files (0 to 299 bytes), per_directory to a directory."""
    for n in range(count):
        sub = os.path.join(directory, "d%03d" % (n // per_directory))
        if n % per_directory == 0:
            os.mkdir(sub)
        with open(os.path.join(sub, "f%03d" % (n % per_directory)),
                  "wb") as f:
            f.write(pseudo_random(n % 300, n))


def limited(mib, cores):
    """A preexec_fn that limits the address space to mib MiB and runs on
    the first `cores` of the processors this process may use."""
    usable = sorted(os.sched_getaffinity(0))

    def apply():
        os.sched_setaffinity(0, usable[:cores])
        resource.setrlimit(resource.RLIMIT_AS, (mib << 20, mib << 20))
    return apply


def address_space_not_the_programs(binary, emulator):
    """Why an address-space limit would not mean what it says for binary,
    or None: sanitizers reserve terabytes of shadow memory, and an emulator
    or memcheck maps the program among memory of its own."""
    if emulator:
        return "an emulator's address space is not the program's"
    with open(binary, "rb") as f:
        image = f.read()
    if b"__asan_init" in image or b"__tsan_init" in image:
        return "a sanitizer reserves shadow memory in the address space"
    return None


def loader_refused(run):
    """True when the dynamic loader could not map the libraries."""
    return run.status == 127 and \
        b"error while loading shared libraries" in run.stderr


def assert_threads_leave_room(test, finished, all_cores):
    """finished[(mib, cores)]: whether the run under that limit finished.
    Threads take no room the calling thread needs: from twice the smallest
    limit at which one processor finishes, all of them finish too."""
    alone = [mib for (mib, cores), done in finished.items()
             if cores == 1 and done]
    test.assertTrue(alone, "no run finished on one processor")
    for (mib, cores), done in sorted(finished.items()):
        if cores == all_cores and mib >= 2 * min(alone):
            test.assertTrue(done, "%d processors ran out of memory in %d "
                            "MiB; one finished in %d MiB" %
                            (cores, mib, min(alone)))


def assert_same_text(test, actual, expected, what):
    """Fails test at the first byte where actual and expected differ,
    showing both around it."""
    if actual == expected:
        return
    at = next((i for i, (a, b) in enumerate(zip(actual, expected))
               if a != b), min(len(actual), len(expected)))
    test.fail("%s differs at byte %d (lengths %d, expected %d):\n"
              "  got      %r\n  expected %r" %
              (what, at, len(actual), len(expected),
               actual[max(0, at - 60):at + 60],
               expected[max(0, at - 60):at + 60]))


def link_cycles_and_chains(top, depths):
    """A layout of links below top: at each of depths nested directories,
    links to itself, its parent, the top (relative and absolute) and a
    sideways directory; a chain of 42 links to a file, a loop of two and a
    link to itself."""
    layout = {"top/f": b"f", "other/g": b"g"}
    chain = "top"
    for depth in range(1, depths + 1):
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
