#!/usr/bin/env bash
# Builds the Debian packages for this machine's architecture with
# dpkg-buildpackage (unit tests in dh_auto_test) and checks them with
# scripts/check-deb.sh, or takes the packages given with --deb (payload) and
# --pd-deb (payload-pd; by default the one beside --deb's file). Checks that
# apt-get, even on a system with nothing installed, would bring no Pd, Tk,
# JACK or audio package with payload alone; installs payload with apt-get,
# runs the installed payload and payload-verify on a small tree, checks that
# a failed check's report names the function in the installed, stripped
# payload; installs payload-pd, which must bring pd-zexy, checks that Pd
# creates each of zexy's seven objects, and removes both packages again.
#
#   scripts/package-test.sh [--deb FILE] [--pd-deb FILE] [--objects 'NAME ...']
#
# With the default names the Pd check is also run once with one name
# misspelled, and must report exactly that one, so a check that cannot fail
# fails the test. --objects replaces the names (and skips that second run),
# e.g. with a misspelled one to see the test fail. BUILD_DIR (default
# build-pkg) is where the packages are built.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"

objects=('&&~' '||~' '<~' '==~' '>~' atof longload)
misspelled=('&&~' '||~' '<~' '==~' '>~' atof longlaod)
deb=
pd_deb=
while [[ $# -gt 0 ]]; do
  case $1 in
    --deb) deb=$(realpath "$2"); shift 2 ;;
    --pd-deb) pd_deb=$(realpath "$2"); shift 2 ;;
    --objects) read -r -a objects <<<"$2"; misspelled=(); shift 2 ;;
    *) echo "usage: $0 [--deb FILE] [--pd-deb FILE] [--objects 'NAME ...']" >&2; exit 2 ;;
  esac
done

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive

if [[ -z $deb ]]; then
  build_dir=$(realpath -m "${BUILD_DIR:-build-pkg}")
  arch=$(dpkg --print-architecture)
  bash scripts/build-deb.sh "$build_dir"
  bash scripts/check-deb.sh "$build_dir" "$arch"
  deb=$(ls "$build_dir"/payload_*_"$arch".deb)
fi
[[ -n $pd_deb ]] || pd_deb=$(ls "$(dirname "$deb")"/payload-pd_*_all.deb)

work=$(mktemp -d)
cleanup() {
  "${sudo[@]}" apt-get remove -y -q payload-pd payload >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Package names of Pd, its Tk GUI, JACK and the audio stack they load.
audio_stack='^(pd|pd-.*|puredata.*|tk|tk[0-9.]+|libtk.*|jackd.*|libjack.*|portaudio.*|libportaudio.*|alsa-.*|libasound.*|pulseaudio.*|libpulse.*|pipewire.*|libpipewire.*)$'
# Prints the packages that `apt-get install FILE...` would install, with
# Recommends as by default, on a system with nothing installed (an empty
# dpkg status), so that what this machine already has hides nothing.
simulated_install() {
  : >"$work/empty-status"
  apt-get install --simulate -q -o Dir::State::status="$work/empty-status" \
    -o APT::Install-Recommends=true "$@" >"$work/simulate.log" 2>&1 ||
    { cat "$work/simulate.log" >&2; return 1; }
  sed -n 's/^Inst \([^ :]*\).*/\1/p' "$work/simulate.log"
}
# Installs the package file $1 with apt-get and prints the packages that
# were not installed before.
install_deb() {
  dpkg-query -W -f='${db:Status-Status} ${Package}\n' | awk '$1 == "installed" {print $2}' |
    sort >"$work/before"
  (cd "$(dirname "$1")" &&
    "${sudo[@]}" apt-get install -y -q "./$(basename "$1")" >"$work/apt.log" 2>&1) ||
    { cat "$work/apt.log" >&2; return 1; }
  dpkg-query -W -f='${db:Status-Status} ${Package}\n' | awk '$1 == "installed" {print $2}' |
    sort | comm -13 "$work/before" -
}

echo "== what apt-get would install with $(basename "$deb") on an empty system"
simulated_install "$deb" >"$work/closure" || exit 1
if grep -E "$audio_stack" "$work/closure" >"$work/unwanted"; then
  fail "payload would bring in: $(paste -sd' ' "$work/unwanted")"
else
  echo "$(wc -l <"$work/closure") packages, none of Pd, Tk, JACK or audio: $(paste -sd' ' "$work/closure")"
fi
# The same check must see the audio stack that payload-pd brings.
simulated_install "$deb" "$pd_deb" >"$work/closure" || exit 1
for p in payload-pd pd-zexy puredata-core; do
  grep -qx "$p" "$work/closure" ||
    fail "with $(basename "$pd_deb"), apt-get would not install $p"
done
grep -E "$audio_stack" "$work/closure" >"$work/unwanted" ||
  fail "with $(basename "$pd_deb"), the check finds no Pd or audio package"
echo "with $(basename "$pd_deb"): $(wc -l <"$work/closure") packages, $(wc -l <"$work/unwanted") of Pd, Tk, JACK or audio"

echo "== installing $(basename "$deb")"
install_deb "$deb" >"$work/new" || exit 1
echo "newly installed: $(paste -sd' ' "$work/new")"
if grep -E "$audio_stack" "$work/new" >"$work/unwanted"; then
  fail "installing payload brought in: $(paste -sd' ' "$work/unwanted")"
fi

echo "== installed files"
dpkg -L payload >"$work/files.txt"
programs=(payload payload-verify)
for program in "${programs[@]}"; do
  for file in "/usr/bin/$program" "/usr/share/man/man1/$program.1.gz"; do
    if grep -qx "$file" "$work/files.txt"; then
      echo "$file"
    else
      fail "package lacks $file"
    fi
  done
  [[ $(command -v "$program") == "/usr/bin/$program" ]] ||
    fail "$program on PATH is $(command -v "$program")"
  man -w "$program" >/dev/null 2>&1 || fail "man cannot find $program(1)"
done
if grep -qx /usr/share/doc/payload/copyright "$work/files.txt"; then
  echo /usr/share/doc/payload/copyright
else
  fail "package lacks its copyright file"
fi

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

echo "== installed payload-verify on the same tree"
status=0
payload-verify "$tree" >"$work/verify.txt" 2>&1 || status=$?
if [[ $status -ne 0 ]]; then
  fail "payload-verify exited with $status on an unchanged tree"
  cat "$work/verify.txt" >&2
fi
printf 'changed\n' >"$tree/a.txt"
status=0
payload-verify "$tree" >"$work/verify.txt" 2>&1 || status=$?
if [[ $status -ne 1 ]] || ! grep -q 'a\.txt' "$work/verify.txt"; then
  fail "payload-verify exited with $status after a.txt changed, expected 1 and its name"
  cat "$work/verify.txt" >&2
fi
echo "unchanged tree: 0; a.txt changed: 1"

echo "== fatal report of the installed payload"
cc -shared -fPIC -o "$work/digest_failure_shim.so" packaging/digest_failure_shim.c
python3 packaging/stripped_report_test.py --payload /usr/bin/payload \
  --shim "$work/digest_failure_shim.so" --readelf readelf ||
  fail "the installed payload's fatal report does not name the function"

# Writes a patch that creates the objects named in the arguments, prints a
# marker once loaded and quits, and runs it in Pd without GUI or audio.
# Returns 0 when Pd ran the patch; the names Pd couldn't create are in
# $not_created, space-separated.
run_pd_patch() {
  local patch=$work/objects.pd log=$work/pd.log name y=10 n=$# pd_status=0
  {
    echo '#N canvas 0 0 450 300 12;'
    for name in "$@"; do
      echo "#X obj 10 $y $name;"
      y=$((y + 30))
    done
    # After loading: print a marker (right outlet fires first), then quit.
    echo "#X obj 200 10 loadbang;"
    echo "#X obj 200 40 t b b;"
    echo "#X obj 260 70 print payload-pd-check;"
    echo "#X msg 200 100 \\; pd quit;"
    echo "#X connect $n 0 $((n + 1)) 0;"
    echo "#X connect $((n + 1)) 1 $((n + 2)) 0;"
    echo "#X connect $((n + 1)) 0 $((n + 3)) 0;"
  } >"$patch"
  timeout 60 "$pd" -nogui -noaudio -nomidi -stderr -batch -lib zexy -open "$patch" \
    >"$log" 2>&1 || pd_status=$?
  if [[ $pd_status -ne 0 ]] || ! grep -q '^payload-pd-check: bang' "$log"; then
    echo "Pd did not load and run the patch (status $pd_status):" >&2
    cat "$log" >&2
    return 1
  fi
  # Pd names the object on the line before its complaint.
  not_created=$(grep --no-group-separator -B1 "couldn't create" "$log" | grep -v "couldn't create" |
    sed 's/^verbose([0-9]*): //' | paste -sd' ')
  return 0
}

# Pd without its GUI; pd-zexy comes in as payload-pd's dependency.
bash scripts/install-deps.sh puredata-core
echo "== installing $(basename "$pd_deb")"
install_deb "$pd_deb" >"$work/new" || exit 1
echo "newly installed: $(paste -sd' ' "$work/new")"
for p in payload-pd pd-zexy; do
  [[ $(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null) == installed ]] ||
    fail "$p is not installed after $(basename "$pd_deb")"
done
dpkg-query -W -f='${Depends}\n' payload-pd | grep -q 'pd-zexy' ||
  fail "the installed payload-pd does not depend on pd-zexy"

pd=$(command -v pd || command -v puredata)
echo "== Pd creates: ${objects[*]}"
if run_pd_patch "${objects[@]}"; then
  if [[ -n $not_created ]]; then
    fail "Pd couldn't create: $not_created"
  else
    echo "all ${#objects[@]} objects created"
  fi
else
  fail "Pd did not run the patch"
fi
if [[ ${#misspelled[@]} -gt 0 ]]; then
  echo "== the same check with one name misspelled: ${misspelled[*]}"
  if run_pd_patch "${misspelled[@]}"; then
    if [[ $not_created == longlaod ]]; then
      echo "Pd couldn't create longlaod, as it should"
    else
      fail "with longlaod, Pd reported it couldn't create '${not_created}', expected 'longlaod'"
    fi
  else
    fail "Pd did not run the patch"
  fi
fi

if [[ $failures -ne 0 ]]; then
  echo "package test: $failures check(s) failed" >&2
  exit 1
fi
echo "package test: all checks passed"
