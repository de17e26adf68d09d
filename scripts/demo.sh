#!/usr/bin/env bash
# Installs what is missing, builds payload and runs it on DIR, or by default
# on a fresh copy of the example tree, then shows the manifest.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
bash "$repo/scripts/install-deps.sh"
BUILD_DIR="$repo/build" bash "$repo/scripts/build.sh"

if [[ $# -ge 1 ]]; then
  target=$(cd "$1" && pwd)
else
  target=$(mktemp -d)/example
  cp -a "$repo/examples/tree" "$target"
fi

cd "$target"
status=0
"$repo/build/tools/payload/payload" || status=$?
echo "payload exited with status $status (1 = manifest written) in $target"
python3 -m json.tool "$target/payload.json"
