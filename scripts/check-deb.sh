#!/usr/bin/env bash
# Checks the packages that scripts/build-deb.sh left in DIR for architecture
# ARCH: lintian --pedantic on the .changes and its .deb files (no error, no
# warning), the control fields (payload depends on the C and C++ runtimes
# and libcrypto alone, payload-pd on payload and pd-zexy), the exact file
# lists, binaries stripped for the right machine with their debug
# information in the -dbgsym package, and the hardening flags.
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
pd_deb=$(ls "$dir"/payload-pd_*_all.deb)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== lintian --pedantic $(basename "$changes")"
# Informational and pedantic tags are shown; errors and warnings fail.
lintian --pedantic --info --fail-on error,warning "$changes" 2>&1 |
  grep -v '^running with root privileges' || true
lintian --pedantic --fail-on error,warning "$changes" >/dev/null 2>&1 ||
  fail "lintian reports errors or warnings"

# The packages' version is the project's.
version=$(sed -n 's/^project(payload VERSION \([^ ]*\).*/\1/p' "$(dirname "$0")/../CMakeLists.txt")
# Checks the Architecture and Version of package $1, expected $2, and that
# its Depends names exactly the packages in the remaining arguments.
check_control() {
  local package=$1 expected_arch=$2 names
  shift 2
  echo "== control fields of $(basename "$package")"
  [[ $(dpkg-deb -f "$package" Architecture) == "$expected_arch" ]] ||
    fail "$(basename "$package"): Architecture is $(dpkg-deb -f "$package" Architecture), expected $expected_arch"
  [[ $(dpkg-deb -f "$package" Version) == "$version" ]] ||
    fail "$(basename "$package"): Version is $(dpkg-deb -f "$package" Version), the project's is $version"
  depends=$(dpkg-deb -f "$package" Depends)
  names=$(awk -v RS='[,|]' 'NF {print $1}' <<<"$depends" | sort -u | paste -sd' ')
  [[ $names == "$(printf '%s\n' "$@" | sort -u | paste -sd' ')" ]] ||
    fail "$(basename "$package"): Depends names '$names', expected '$*'"
  echo "Depends: $depends"
}
# Checks that package $1 holds exactly the files in the remaining arguments.
check_files() {
  local package=$1
  shift
  echo "== files of $(basename "$package")"
  dpkg-deb -c "$package" | awk '$1 !~ /^d/ {print $6}' | sort >"$work/files"
  printf '%s\n' "$@" | sort >"$work/expected"
  diff -u "$work/expected" "$work/files" || fail "$(basename "$package"): unexpected file list"
}

# No Pd, nor anything else beyond the runtimes, in the tools' package.
check_control "$deb" "$arch" libc6 libgcc-s1 libssl3 libstdc++6
check_files "$deb" ./usr/bin/payload ./usr/bin/payload-verify \
  ./usr/share/bash-completion/completions/payload-verify \
  ./usr/share/doc/payload/changelog.gz ./usr/share/doc/payload/copyright \
  ./usr/share/man/man1/payload-verify.1.gz ./usr/share/man/man1/payload.1.gz
check_control "$pd_deb" all payload pd-zexy
[[ $depends == *"payload (>= $version)"* ]] ||
  fail "$(basename "$pd_deb"): Depends lacks payload (>= $version): $depends"
check_files "$pd_deb" ./usr/share/doc/payload-pd/changelog.gz \
  ./usr/share/doc/payload-pd/copyright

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
