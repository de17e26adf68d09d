#!/usr/bin/env bash
# Builds the Debian package for this machine's architecture (or takes the one
# given with --deb), installs it with apt-get, runs the installed payload on a
# small tree, checks that Pd creates each of zexy's seven objects, and removes
# the package again.
#
#   scripts/package-test.sh [--deb FILE] [--objects 'NAME ...']
#
# --objects replaces the list of Pd objects to create, e.g. with a misspelled
# name to see the check fail. BUILD_DIR (default build-pkg) is where the
# package is built.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"

objects=('&&~' '||~' '<~' '==~' '>~' atof longload)
deb=
while [[ $# -gt 0 ]]; do
  case $1 in
    --deb) deb=$(realpath "$2"); shift 2 ;;
    --objects) read -r -a objects <<<"$2"; shift 2 ;;
    *) echo "usage: $0 [--deb FILE] [--objects 'NAME ...']" >&2; exit 2 ;;
  esac
done

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive

# Pd without its GUI; pd-zexy itself comes in as the package's dependency.
bash scripts/install-deps.sh puredata-core

if [[ -z $deb ]]; then
  build_dir=$(realpath -m "${BUILD_DIR:-build-pkg}")
  cmake -S . -B "$build_dir" -DPAYLOAD_BUILD_TESTS=OFF -DPAYLOAD_WERROR=ON \
    >/dev/null
  cmake --build "$build_dir" -j"$(nproc)"
  rm -f "$build_dir"/payload_*.deb
  (cd "$build_dir" && cpack -G DEB >/dev/null)
  arch=$(dpkg --print-architecture)
  deb=$(ls "$build_dir"/payload_*_"$arch".deb)
fi

work=$(mktemp -d)
cleanup() {
  "${sudo[@]}" apt-get remove -y -q payload >/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "== installing $(basename "$deb")"
(cd "$(dirname "$deb")" &&
  "${sudo[@]}" apt-get install -y -q "./$(basename "$deb")" >"$work/apt.log") ||
  { cat "$work/apt.log" >&2; exit 1; }

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

echo "== installed files"
dpkg -L payload | grep -E '^/usr/(bin/payload|share/man/man1/payload\.1\.gz|share/doc/payload/copyright)$' |
  sort >"$work/files.txt"
cat "$work/files.txt"
[[ $(wc -l <"$work/files.txt") -eq 3 ]] || fail "package lacks a binary, man page or copyright file"
[[ $(command -v payload) == /usr/bin/payload ]] || fail "payload on PATH is $(command -v payload)"
man -w payload >/dev/null 2>&1 || fail "man cannot find payload(1)"

echo "== installed payload on a small tree"
tree=$work/tree
mkdir -p "$tree/sub" "$tree/.hidden"
printf 'hello\n' >"$tree/a.txt"
: >"$tree/empty"
head -c 5000 /dev/urandom >"$tree/sub/b.bin"
printf 'x' >"$tree/.hidden/c"
status=0
(cd "$tree" && payload 2>"$work/stderr.txt") || status=$?
if [[ $status -ne 1 ]]; then
  fail "payload exited with $status, expected 1 (manifest written)"
  cat "$work/stderr.txt" >&2
fi
python3 - "$tree" <<'EOF' || fail "payload.json is not the expected manifest"
import base64, hashlib, json, os, sys

tree = sys.argv[1]

def root_hash(data):
    level = [hashlib.sha256(data[i:i + 4096]).digest()
             for i in range(0, max(len(data), 1), 4096)]
    while len(level) > 1:
        level = [hashlib.sha256(b"".join(level[i:i + 128])).digest()
                 for i in range(0, len(level), 128)]
    return base64.urlsafe_b64encode(level[0]).rstrip(b"=").decode()

with open(os.path.join(tree, "payload.json"), "rb") as f:
    text = f.read()
manifest = json.loads(text)
assert list(manifest) == ["block_size", "files", "format", "hash_block_size"], list(manifest)
assert manifest["block_size"] == 4096 and manifest["hash_block_size"] == 4096
assert manifest["format"] == "treehash"
paths = [e["path"] for e in manifest["files"]]
assert paths == [".hidden/c", "a.txt", "empty", "sub/b.bin"], paths
for entry in manifest["files"]:
    with open(os.path.join(tree, entry["path"]), "rb") as f:
        expected = root_hash(f.read())
    assert entry["root_hash"] == expected, (entry, expected)
print(f"payload.json: {len(text)} bytes, {len(paths)} files, hashes match")
EOF

echo "== Pd creates: ${objects[*]}"
patch=$work/zexy-objects.pd
{
  echo '#N canvas 0 0 450 300 12;'
  y=10
  for name in "${objects[@]}"; do
    echo "#X obj 10 $y $name;"
    y=$((y + 30))
  done
  # After loading: print a marker (right outlet fires first), then quit.
  n=${#objects[@]}
  echo "#X obj 200 10 loadbang;"
  echo "#X obj 200 40 t b b;"
  echo "#X obj 260 70 print payload-pd-check;"
  echo "#X msg 200 100 \\; pd quit;"
  echo "#X connect $n 0 $((n + 1)) 0;"
  echo "#X connect $((n + 1)) 1 $((n + 2)) 0;"
  echo "#X connect $((n + 1)) 0 $((n + 3)) 0;"
} >"$patch"
pd=$(command -v pd || command -v puredata)
pd_status=0
timeout 60 "$pd" -nogui -noaudio -nomidi -stderr -batch -lib zexy -open "$patch" \
  >"$work/pd.log" 2>&1 || pd_status=$?
if [[ $pd_status -ne 0 ]] || ! grep -q '^payload-pd-check: bang' "$work/pd.log"; then
  fail "Pd did not load and run the patch (status $pd_status)"
  cat "$work/pd.log" >&2
elif grep -q "couldn't create" "$work/pd.log"; then
  # Pd names the object on the line before its complaint.
  missing=$(grep -B1 "couldn't create" "$work/pd.log" | sed -n 's/^verbose([0-9]*): //p' |
    grep -v "couldn't create" | paste -sd' ')
  fail "Pd couldn't create: ${missing:-see log}"
  grep -B1 "couldn't create" "$work/pd.log" >&2
else
  echo "all ${#objects[@]} objects created"
fi

if [[ $failures -ne 0 ]]; then
  echo "package test: $failures check(s) failed" >&2
  exit 1
fi
echo "package test: all checks passed"
