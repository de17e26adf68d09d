#!/usr/bin/env bash
# Checks the packages that scripts/build-deb.sh left in DIR for architecture
# ARCH: lintian --pedantic on the .changes and its .deb files (no error, no
# warning), the control fields, the exact file list, binaries stripped for
# the right machine with their debug information in the -dbgsym package, and
# the hardening flags.
#
#   scripts/check-deb.sh DIR ARCH
set -euo pipefail
[[ $# -eq 2 ]] || { echo "usage: $0 DIR ARCH" >&2; exit 2; }
dir=$(realpath "$1")
arch=$2
bash "$(dirname "$0")/install-deps.sh" lintian devscripts
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

changes=$(ls "$dir"/payload_*_"$arch".changes)
deb=$(ls "$dir"/payload_*_"$arch".deb)
dbgsym=$(ls "$dir"/payload-dbgsym_*_"$arch".deb)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== lintian --pedantic $(basename "$changes")"
# Informational and pedantic tags are shown; errors and warnings fail.
lintian --pedantic --info --fail-on error,warning "$changes" 2>&1 |
  grep -v '^running with root privileges' || true
lintian --pedantic --fail-on error,warning "$changes" >/dev/null 2>&1 ||
  fail "lintian reports errors or warnings"

echo "== control fields of $(basename "$deb")"
[[ $(dpkg-deb -f "$deb" Architecture) == "$arch" ]] ||
  fail "Architecture is $(dpkg-deb -f "$deb" Architecture), expected $arch"
# The package's version is the project's.
version=$(sed -n 's/^project(payload VERSION \([^ ]*\).*/\1/p' "$(dirname "$0")/../CMakeLists.txt")
[[ $(dpkg-deb -f "$deb" Version) == "$version" ]] ||
  fail "Version is $(dpkg-deb -f "$deb" Version), the project's is $version"
depends=$(dpkg-deb -f "$deb" Depends)
for p in pd-zexy libc6 libssl3 libstdc++6; do
  [[ ", $depends," == *", $p"[\ ,]* ]] || fail "Depends lacks $p: $depends"
done
echo "Depends: $depends"

echo "== files"
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort >"$work/files"
printf '%s\n' ./usr/bin/payload ./usr/bin/payload-verify \
  ./usr/share/bash-completion/completions/payload-verify \
  ./usr/share/doc/payload/changelog.gz ./usr/share/doc/payload/copyright \
  ./usr/share/man/man1/payload-verify.1.gz ./usr/share/man/man1/payload.1.gz |
  sort >"$work/expected"
diff -u "$work/expected" "$work/files" || fail "unexpected file list"

declare -A machines=([amd64]="Advanced Micro Devices X86-64" [armhf]=ARM
  [arm64]=AArch64)
dpkg-deb -x "$deb" "$work/root"
dpkg-deb -x "$dbgsym" "$work/dbgsym"
for program in payload payload-verify; do
  binary=$work/root/usr/bin/$program
  machine=$(readelf -h "$binary" | sed -n 's/^ *Machine: *//p')
  [[ $machine == "${machines[$arch]}" ]] ||
    fail "$program is for $machine, expected ${machines[$arch]}"
  sections=$(readelf -S -W "$binary")
  grep -q ' \.symtab ' <<<"$sections" && fail "$program is not stripped"
  grep -q ' \.dynsym ' <<<"$sections" || fail "$program has no dynamic symbols"
  build_id=$(readelf -n "$binary" | sed -n 's/^ *Build ID: *//p')
  debug=$work/dbgsym/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug
  if [[ -n $build_id && -f $debug ]] && readelf -S -W "$debug" 2>/dev/null | grep -q ' \.symtab '; then
    echo "$program: stripped, ${machine}, debug symbols in $(basename "$dbgsym")"
  else
    fail "$program: no debug symbols for build id '$build_id' in $(basename "$dbgsym")"
  fi
done

echo "== hardening-check"
# glibc's start files in this release (Scrt1.o, crti.o, crtn.o) carry no
# IBT/SHSTK property, so no program linked here gets one: that line alone
# may say "no". Stack clash probes only show in frames over a page.
hardening-check --nocfprotection "$work/root/usr/bin/payload" \
  "$work/root/usr/bin/payload-verify" >"$work/hardening" 2>/dev/null ||
  fail "hardening-check failed"
sed "s|$work/root||" "$work/hardening"
if grep ': no' "$work/hardening" | grep -qv 'Control flow integrity'; then
  fail "hardening-check: a feature is missing"
fi

if [[ $failures -ne 0 ]]; then
  echo "package check: $failures check(s) failed" >&2
  exit 1
fi
echo "package check ($arch): all checks passed"
