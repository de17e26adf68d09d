#!/usr/bin/env bash
# Installs the Debian packages needed to build and test payload natively.
# Runs apt-get only when something is missing. Extra package names given as
# arguments are installed too.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libssl-dev libgtest-dev libgmock-dev googletest libbenchmark-dev
  python3 jq coreutils strace libcap2-bin util-linux time
  nlohmann-json3-dev
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
echo "Installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
