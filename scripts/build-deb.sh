#!/usr/bin/env bash
# Builds the Debian packages with dpkg-buildpackage from a copy of this
# checkout's files (tracked, and new ones not ignored) in OUT_DIR/src, so the
# checkout stays clean, builds for several architectures can run side by
# side, and the .deb, .changes and .buildinfo land in OUT_DIR (the parent of
# the source tree) rather than beside the checkout. Further arguments go to
# dpkg-buildpackage, e.g. -a arm64 -Pcross,nocheck.
#
#   scripts/build-deb.sh OUT_DIR [DPKG-BUILDPACKAGE-ARGS...]
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
[[ $# -ge 1 ]] || { echo "usage: $0 OUT_DIR [DPKG-BUILDPACKAGE-ARGS...]" >&2; exit 2; }
out=$(realpath -m "$1")
shift
bash "$repo/scripts/install-deps.sh" debhelper dpkg-dev

rm -rf "$out"
mkdir -p "$out/src"
(cd "$repo" && git ls-files -z -co --exclude-standard |
  while IFS= read -r -d '' file; do
    [[ -e $file || -L $file ]] && printf '%s\0' "$file"
  done | tar -cf - --null -T -) | tar -xf - -C "$out/src"
(cd "$out/src" && dpkg-buildpackage -us -uc -b "$@") >"$out/build.log" 2>&1 ||
  { tail -n 60 "$out/build.log" >&2; echo "dpkg-buildpackage failed; log in $out/build.log" >&2; exit 1; }
ls "$out"/*.deb
