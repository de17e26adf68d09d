#!/usr/bin/env bash
# Installs the Debian packages needed to build and test payload natively.
# Runs apt-get only when something is missing. Extra package names given as
# arguments are installed too.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libssl-dev libgtest-dev libgmock-dev googletest libbenchmark-dev
  python3 jq coreutils strace libcap2-bin util-linux time openssl
  btrfs-progs squashfs-tools e2fsprogs fuse3 libfuse3-dev
  nlohmann-json3-dev bash-completion
  "$@"
)

missing=()
arch=$(dpkg --print-architecture)
for p in "${packages[@]}"; do
  # With a foreign architecture added, a bare name may match both; ask for
  # this machine's package first and fall back for arch-independent ones.
  [[ $p == *:* ]] && q=$p || q=$p:$arch
  status=$(dpkg-query -W -f='${Status}' "$q" 2>/dev/null ||
    dpkg-query -W -f='${Status}' "${p%%:*}:all" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
echo "Installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
