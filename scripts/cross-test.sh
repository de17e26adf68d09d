#!/usr/bin/env bash
# Cross-builds payload for 32-bit ARM hard-float (arm-linux-gnueabihf), runs
# the whole test suite, unit and end-to-end, on the ARM binaries under
# user-mode emulation, and builds the armhf Debian package. Installs what is
# missing first: the armhf architecture, the cross compilers,
# qemu-user-static, the armhf libraries the build links (libssl-dev,
# libgtest-dev/libgmock-dev) and the C++ runtime the binaries load under the
# emulator (libstdc++6); the test tools (python3, strace, ...) stay native.
#
#   scripts/cross-test.sh [CTEST-ARGS...]
#
# BUILD_DIR defaults to build-armhf; the package lands in it.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
build_dir=${BUILD_DIR:-build-armhf}

bash scripts/install-deps.sh

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  "${sudo[@]}" dpkg --add-architecture armhf
fi
packages=(crossbuild-essential-armhf qemu-user-static
  libssl-dev:armhf libgtest-dev:armhf libgmock-dev:armhf libstdc++6:armhf)
missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ $status == "install ok installed" ]] || missing+=("$p")
done
if [[ ${#missing[@]} -gt 0 ]]; then
  echo "Installing: ${missing[*]}" >&2
  "${sudo[@]}" apt-get update -q
  "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

cmake -S . -B "$build_dir" -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/toolchain-armhf.cmake" \
  -DPAYLOAD_WERROR=ON >/dev/null
cmake --build "$build_dir" -j"$(nproc)"
# Every test binary is an ARM executable: make sure nothing runs natively.
arm-linux-gnueabihf-readelf -h "$build_dir/tools/payload/payload" | grep -q "hard-float" ||
  { echo "not an armhf binary: $build_dir/tools/payload/payload" >&2; exit 1; }
ctest --test-dir "$build_dir" --output-on-failure -j"$(nproc)" "$@"

rm -f "$build_dir"/payload_*.deb
(cd "$build_dir" && cpack -G DEB)

# The packaged binary, not only the built one, on a small tree: its manifest
# must be the reference one.
deb=$(ls "$build_dir"/payload_*_armhf.deb)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$deb" "$work/root"
mkdir -p "$work/tree/sub"
printf 'hello\n' >"$work/tree/a.txt"
head -c 600000 /dev/urandom >"$work/tree/sub/b.bin"
status=0
(cd "$work/tree" && qemu-arm-static "$work/root/usr/bin/payload") || status=$?
python3 testing/reference_manifest.py "$work/tree" >"$work/expected.json"
if [[ $status -ne 1 ]] || ! cmp -s "$work/expected.json" "$work/tree/payload.json"; then
  echo "packaged payload in $(basename "$deb"): exit status $status, manifest" \
    "$(cmp -s "$work/expected.json" "$work/tree/payload.json" && echo matches || echo differs)" >&2
  exit 1
fi
echo "packaged payload in $(basename "$deb"): manifest matches the reference"
