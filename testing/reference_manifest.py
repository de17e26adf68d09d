#!/usr/bin/env python3
"""Reference implementation of the payload manifest, written independently of
the C++ tool, for the end-to-end tests.

Usage: reference_manifest.py DIR [--cwd-relative]

Writes the manifest text that `payload` started in DIR should write to
stdout (no trailing newline), and the ERROR messages it should emit, without
their log prefix, to stderr, one per line and in the order expected.
With --cwd-relative the walk runs from "." as when the tool cannot find its
current directory: full paths carry no absolute prefix.
"""

import base64
import hashlib
import os
import re
import stat
import sys
import unicodedata

BLOCK_SIZE = 4096
BRANCH_FACTOR = 128
DIGEST_SIZE = 32
OUTPUT_NAME = b"payload.json"
READ_CHUNK = 1 << 20
# The names the tool stages a new manifest under before renaming it; only a
# regular file of such a name in the root is one of its staging files.
STAGING_NAME = re.compile(rb"\.payload\.json\.tmp[0-9a-f]{16}\Z")

JSON_ESCAPES = {
    0x08: "\\b",
    0x09: "\\t",
    0x0A: "\\n",
    0x0C: "\\f",
    0x0D: "\\r",
    0x22: '\\"',
    0x3C: "\\u003C",
    0x5C: "\\\\",
    0x2028: "\\u2028",
    0x2029: "\\u2029",
}


def reduce_digests(level):
    """Root of a concatenation of block digests: groups of 128 digests are
    exactly 4096 bytes, hashed level by level until one digest is left."""
    group = BRANCH_FACTOR * DIGEST_SIZE
    while len(level) > DIGEST_SIZE:
        level = b"".join(
            hashlib.sha256(level[i:i + group]).digest()
            for i in range(0, len(level), group))
    return bytes(level)


def tree_hash(data):
    """Tree hash of a byte string held in memory."""
    digests = bytearray(hashlib.sha256(data[:BLOCK_SIZE]).digest())
    for offset in range(BLOCK_SIZE, len(data), BLOCK_SIZE):
        digests += hashlib.sha256(data[offset:offset + BLOCK_SIZE]).digest()
    return reduce_digests(digests)


def tree_hash_stream(stream):
    """Tree hash of a binary stream, read in chunks so that large files need
    only their digests in memory."""
    digests = bytearray()
    pending = b""
    while True:
        chunk = stream.read(READ_CHUNK)
        if not chunk:
            break
        data = memoryview(pending + chunk)
        whole = len(data) - len(data) % BLOCK_SIZE
        for offset in range(0, whole, BLOCK_SIZE):
            digests += hashlib.sha256(data[offset:offset + BLOCK_SIZE]).digest()
        pending = bytes(data[whole:])
    if pending or not digests:
        digests += hashlib.sha256(pending).digest()
    return reduce_digests(digests)


def encode_root_hash(root):
    return base64.urlsafe_b64encode(root).rstrip(b"=").decode("ascii")


def escape_json_string(text):
    out = ['"']
    for ch in text:
        code = ord(ch)
        if code in JSON_ESCAPES:
            out.append(JSON_ESCAPES[code])
        elif code < 0x20:
            out.append("\\u%04X" % code)
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def render_json(value):
    """Compact JSON text; dictionary keys in the byte order of their UTF-8."""
    if isinstance(value, bool):
        raise TypeError("booleans are not part of the manifest")
    if isinstance(value, int):
        return str(value)
    if isinstance(value, str):
        return escape_json_string(value)
    if isinstance(value, list):
        return "[" + ",".join(render_json(v) for v in value) + "]"
    if isinstance(value, dict):
        keys = sorted(value, key=lambda k: k.encode("utf-8"))
        return "{" + ",".join(
            escape_json_string(k) + ":" + render_json(value[k])
            for k in keys) + "}"
    raise TypeError("unexpected value %r" % (value,))


def manifest_text(entries):
    """The manifest for (relative path text, root hash bytes) pairs, in the
    order given, as UTF-8 bytes."""
    document = {
        "block_size": BLOCK_SIZE,
        "files": [{"path": path, "root_hash": encode_root_hash(root)}
                  for path, root in entries],
        "format": "treehash",
        "hash_block_size": BLOCK_SIZE,
    }
    return render_json(document).encode("utf-8")


# The format characters (category Cf) that are drawn: the prepended
# concatenation marks, which stand over the digits after them.
DRAWN_FORMAT_CHARACTERS = frozenset(
    [0x0600, 0x0601, 0x0602, 0x0603, 0x0604, 0x0605, 0x06DD, 0x070F, 0x0890,
     0x0891, 0x08E2, 0x110BD, 0x110CD])


def is_hidden_format_character(ch):
    """A format character that reorders the text around it or draws
    nothing, or an unassigned code point among them that would draw
    nothing."""
    code = ord(ch)
    # Unassigned in U+2060-206F and the tag block; and the hieroglyph
    # format controls of Unicode 15, which an older Python does not know.
    if (code == 0x2065 or 0xE0000 <= code <= 0xE007F or
            0x13439 <= code <= 0x1343F):
        return True
    return (unicodedata.category(ch) == "Cf" and
            code not in DRAWN_FORMAT_CHARACTERS)


def shown(path):
    """A path as the tool writes it into a message line."""
    out = []
    for ch in path.decode("utf-8", "surrogateescape"):
        code = ord(ch)
        if 0xDC80 <= code <= 0xDCFF:
            out.append("\\x%02x" % (code - 0xDC00))
        elif ch == "\\":
            out.append("\\\\")
        elif code < 0x20 or code == 0x7F:
            out.append("\\x%02x" % code)
        elif (0x80 <= code <= 0x9F or code in (0x2028, 0x2029) or
              is_hidden_format_character(ch)):
            out.append("\\u%04x" % code if code <= 0xFFFF else
                       "\\U%08x" % code)
        else:
            out.append(ch)
    return "".join(out).encode("utf-8")


def contains_parent_step(path):
    """True when a component is made of dots and blanks only and holds ".."."""
    for component in path.split(b"/"):
        if b".." in component and not component.strip(b". \n\r\t"):
            return True
    return False


def is_valid_utf8(data):
    try:
        data.decode("utf-8")
    except UnicodeDecodeError:
        return False
    return True


def join(directory, name):
    return name if directory == b"." else directory + b"/" + name


def walk(root, on_file, on_unlisted, exclude=None, on_excluded=None):
    """Walks the current directory, shown as root: calls on_file(dir_fd, name,
    path) for every non-directory below it and on_unlisted(path) for every
    directory that could not be listed. Links to directories are followed,
    but never to one already on the chain from the root. Descriptor-relative,
    so that trees deeper than PATH_MAX work. With exclude (the rules of
    reference_exclusions), an entry they match by its path below the root is
    told to on_excluded(relative path, is a directory) instead, and an
    excluded directory is not entered."""
    prefix = b"" if root == b"." else root + b"/"

    def visit(fd, directory, chain):
        try:
            names = [os.fsencode(name) for name in os.listdir(fd)]
        except OSError:
            on_unlisted(directory)
            return
        for name in names:
            path = join(directory, name)
            try:
                st = os.stat(name, dir_fd=fd)
            except OSError:
                st = None
            is_directory = st is not None and stat.S_ISDIR(st.st_mode)
            if exclude is not None and exclude.excludes(path[len(prefix):],
                                                        is_directory):
                on_excluded(path[len(prefix):], is_directory)
                continue
            if not is_directory:
                on_file(fd, name, path)
                continue
            key = (st.st_dev, st.st_ino)
            if key in chain:
                continue
            try:
                sub = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            except OSError:
                on_unlisted(path)
                continue
            try:
                visit(sub, path, chain | {key})
            finally:
                os.close(sub)

    try:
        fd = os.open(".", os.O_RDONLY | os.O_DIRECTORY)
    except OSError:
        on_unlisted(root)
        return
    try:
        st = os.fstat(fd)
        visit(fd, root, frozenset({(st.st_dev, st.st_ino)}))
    finally:
        os.close(fd)


def read_root_hash(dir_fd, name, relative):
    """The file's root hash, or None when the tool must refuse or fail it:
    a parent step below the root, or not a regular file. Opening without
    blocking keeps a FIFO from waiting for a writer."""
    if contains_parent_step(relative):
        return None
    try:
        fd = os.open(name, os.O_RDONLY | os.O_NONBLOCK, dir_fd=dir_fd)
    except OSError:
        return None
    with open(fd, "rb") as stream:
        try:
            if not stat.S_ISREG(os.fstat(fd).st_mode):
                return None
            return tree_hash_stream(stream)
        except OSError:
            return None


class Result:
    def __init__(self, text, messages, entries):
        self.text = text          # manifest bytes
        self.messages = messages  # message texts, without the log prefix
        self.entries = entries    # (relative path bytes, root hash bytes)


def working_directory():
    try:
        return os.getcwdb()
    except OSError:
        return None


def build(directory, cwd_relative=False, exclude=None):
    """What the tool does when started in `directory` (a path or a directory
    descriptor). With cwd_relative, as if its current directory had no name.
    With exclude (reference_exclusions.Exclusions), what it matches is left
    out as the walk leaves it out."""
    saved_cwd = os.open(".", os.O_PATH | os.O_DIRECTORY)
    try:
        if isinstance(directory, int):
            os.fchdir(directory)
        else:
            os.chdir(directory)
        cwd = None if cwd_relative else working_directory()
        # The tool keeps "." when it has no usable current directory.
        root = b"." if cwd in (None, b"/") else cwd + b"/."
        return _build_from(root, exclude)
    finally:
        os.fchdir(saved_cwd)
        os.close(saved_cwd)


def identity(name, dir_fd=None, follow=True):
    try:
        st = os.stat(name, dir_fd=dir_fd, follow_symlinks=follow)
    except OSError:
        return None
    return st, (st.st_dev, st.st_ino)


def is_staging_file(dir_fd, name):
    """A regular file, not followed if a link, under a staging name: any
    other entry of such a name is not the tool's."""
    if not STAGING_NAME.match(name):
        return False
    found = identity(name, dir_fd, follow=False)
    return found is not None and stat.S_ISREG(found[0].st_mode)


def _build_from(root, exclude=None):
    prefix = b"" if root == b"." else root + b"/"
    reports, entries = [], []
    # The earlier manifest, a regular file, is left out under every name.
    found = identity(OUTPUT_NAME, follow=False)
    own = found[1] if found and stat.S_ISREG(found[0].st_mode) else None

    def on_file(dir_fd, name, path):
        # The manifest's own name and its staging files are never listed.
        if path == join(root, name) and (name == OUTPUT_NAME or
                                         is_staging_file(dir_fd, name)):
            return
        found = identity(name, dir_fd)
        if own is not None and found and found[1] == own:
            return
        relative = path[len(prefix):]
        if not is_valid_utf8(relative):
            reports.append((path, b"Could not record " + shown(path)))
            return
        root_hash = read_root_hash(dir_fd, name, relative)
        if root_hash is None:
            reports.append((path, b"Could not read " + shown(path)))
        else:
            entries.append((relative, root_hash))

    def on_unlisted(path):
        reports.append((path, b"Could not read " + shown(path)))

    walk(root, on_file, on_unlisted, exclude, lambda path, directory: None)
    entries.sort()
    reports.sort()
    text = manifest_text([(rel.decode("utf-8"), h) for rel, h in entries])
    return Result(text, [message for _, message in reports], entries)


def main(argv):
    args = [a for a in argv[1:] if a != "--cwd-relative"]
    if len(args) != 1:
        sys.stderr.write(__doc__)
        return 2
    result = build(args[0], cwd_relative="--cwd-relative" in argv[1:])
    sys.stdout.buffer.write(result.text)
    sys.stdout.buffer.flush()
    for message in result.messages:
        sys.stderr.buffer.write(message + b"\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
