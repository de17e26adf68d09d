"""Reference implementation of payload-verify's exclusion rules, written
independently of the C++ rules (regular expressions, not fnmatch), for the
end-to-end tests.

A pattern without a "/" matches a name at any depth; one with a "/" inside
it matches the path from the root, a leading "/" only anchoring; a trailing
"/" matches directories only. "*", "?" and "[...]" match within a name,
"**" across "/": as a whole component it stands for any number of
directories, none included. Names and patterns are bytes.
"""

import re

# The C locale's classes.
CLASSES = {
    b"alnum": b"0-9A-Za-z", b"alpha": b"A-Za-z", b"blank": b" \\t",
    b"cntrl": b"\\x00-\\x1f\\x7f", b"digit": b"0-9",
    b"graph": b"\\x21-\\x7e", b"lower": b"a-z", b"print": b"\\x20-\\x7e",
    b"punct": b"!-/:-@\\[-`{-~", b"space": b" \\t\\n\\r\\x0b\\x0c",
    b"upper": b"A-Z", b"xdigit": b"0-9A-Fa-f",
}


def _bracket(pattern, i):
    """The regular expression of the set that opens at pattern[i], and the
    index past it."""
    j = i + 1
    negate = j < len(pattern) and pattern[j:j + 1] in (b"!", b"^")
    if negate:
        j += 1
    parts = []
    first = True
    while True:
        c = pattern[j:j + 1]
        if c == b"]" and not first:
            break
        first = False
        if pattern.startswith(b"[:", j):
            end = pattern.index(b":]", j + 2)
            parts.append(CLASSES[pattern[j + 2:end]])
            j = end + 2
            continue
        if c == b"\\":
            j += 1
            c = pattern[j:j + 1]
        if pattern[j + 1:j + 2] == b"-" and pattern[j + 2:j + 3] not in (
                b"]", b""):
            high = pattern[j + 2:j + 3]
            parts.append(re.escape(c) + b"-" + re.escape(high))
            j += 3
            continue
        parts.append(re.escape(c))
        j += 1
    body = b"".join(parts)
    # A set never holds "/".
    return (b"[^/" + body + b"]" if negate else
            b"(?!/)[" + body + b"]"), j + 1


def _component(pattern):
    """The regular expression of a glob within one component; "**" inside
    it crosses "/"."""
    out = []
    i = 0
    while i < len(pattern):
        c = pattern[i:i + 1]
        if pattern.startswith(b"**", i):
            out.append(b".*")
            i += 2
        elif c == b"*":
            out.append(b"[^/]*")
            i += 1
        elif c == b"?":
            out.append(b"[^/]")
            i += 1
        elif c == b"[":
            expression, i = _bracket(pattern, i)
            out.append(expression)
        elif c == b"\\":
            out.append(re.escape(pattern[i + 1:i + 2]))
            i += 2
        else:
            out.append(re.escape(c))
            i += 1
    return b"".join(out)


class Rule:
    def __init__(self, pattern):
        self.directories_only = pattern.endswith(b"/")
        if self.directories_only:
            pattern = pattern[:-1]
        self.anchored = b"/" in pattern
        if pattern.startswith(b"/"):
            pattern = pattern[1:]
        if not self.anchored:
            self.regex = re.compile(_component(pattern) + b"\\Z", re.S)
            return
        components = pattern.split(b"/")
        out = b""
        for k, component in enumerate(components):
            last = k == len(components) - 1
            if component == b"**":
                out += b".*" if last else b"(?:.*/)?"
            else:
                out += _component(component) + (b"" if last else b"/")
        self.regex = re.compile(out + b"\\Z", re.S)

    def matches(self, path, is_directory):
        if self.directories_only and not is_directory:
            return False
        subject = path if self.anchored else path.rsplit(b"/", 1)[-1]
        return self.regex.match(subject) is not None


class Exclusions:
    def __init__(self, patterns):
        self.rules = [Rule(p) for p in patterns]

    def excludes(self, path, is_directory):
        return any(rule.matches(path, is_directory) for rule in self.rules)

    def excludes_file_or_above(self, path):
        """The file of path, or a directory above it, is excluded."""
        parts = path.split(b"/")
        for k in range(1, len(parts)):
            if self.excludes(b"/".join(parts[:k]), True):
                return True
        return self.excludes(path, False)


def read_exclusion_file(text):
    """The patterns of an exclusion file's bytes: comment and blank lines
    left out."""
    return [line for line in text.split(b"\n")
            if line and not line.startswith(b"#") and line.strip(b" \t")]
