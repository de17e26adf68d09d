#!/usr/bin/env bash
# Installs what is missing, builds the two tools (no tests) and runs payload
# on DIR, or by default on a fresh copy of the example tree; shows the
# manifest as written, then payload-verify checking the tree against it.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
bash "$repo/scripts/install-deps.sh"
build_dir=$repo/build-demo
cmake -S "$repo" -B "$build_dir" -DPAYLOAD_WERROR=ON -DPAYLOAD_BUILD_TESTS=OFF \
  >/dev/null
cmake --build "$build_dir" -j"$(nproc)" --target payload payload-verify

if [[ $# -ge 1 ]]; then
  target=$(cd "$1" && pwd)
else
  target=$(mktemp -d)/example
  cp -a "$repo/examples/tree" "$target"
fi

cd "$target"
status=0
"$build_dir/tools/payload/payload" || status=$?
echo "payload exited with status $status (1 = manifest written) in $target"
echo "== $target/payload.json, as written (one line, no newline at the end):"
cat "$target/payload.json"
echo
echo "== payload-verify $target"
status=0
"$build_dir/tools/payload_verify/payload-verify" "$target" || status=$?
echo "payload-verify exited with status $status (0 = the tree matches)"
