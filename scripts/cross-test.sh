#!/usr/bin/env bash
# Cross-builds payload for ARCH (armhf, 32-bit ARM hard-float, by default; or
# arm64), runs the whole test suite, unit and end-to-end, on the target's
# binaries under user-mode emulation, then builds the ARCH Debian packages
# with dpkg-buildpackage, checks them (scripts/check-deb.sh) and runs the
# packaged tools under the emulator. Installs what is missing first: the
# architecture, the cross compilers, qemu-user-static, the ARCH libraries the
# build links (libssl-dev, libgtest-dev/libgmock-dev) and the C++ runtime the
# binaries load under the emulator (libstdc++6); the test tools (python3,
# strace, ...) stay native.
#
#   scripts/cross-test.sh [ARCH] [CTEST-ARGS...]
#
# BUILD_DIR defaults to build-ARCH; the packages land in BUILD_DIR/deb.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
arch=armhf
if [[ $# -gt 0 && $1 != -* ]]; then
  arch=$1
  shift
fi
case $arch in
  armhf) triplet=arm-linux-gnueabihf emulator=qemu-arm-static machine=ARM ;;
  arm64) triplet=aarch64-linux-gnu emulator=qemu-aarch64-static machine=AArch64 ;;
  *) echo "usage: $0 [armhf|arm64] [CTEST-ARGS...]" >&2; exit 2 ;;
esac
build_dir=${BUILD_DIR:-build-$arch}

bash scripts/install-deps.sh

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
  "${sudo[@]}" dpkg --add-architecture "$arch"
  "${sudo[@]}" apt-get update -q
fi
packages=("crossbuild-essential-$arch" qemu-user-static
  "libssl-dev:$arch" "libgtest-dev:$arch" "libgmock-dev:$arch"
  "libstdc++6:$arch")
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

cmake -S . -B "$build_dir" -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/toolchain-$arch.cmake" \
  -DPAYLOAD_WERROR=ON >/dev/null
cmake --build "$build_dir" -j"$(nproc)"
# Every test binary is a target executable: make sure nothing runs natively.
[[ $("$triplet-readelf" -h "$build_dir/tools/payload/payload" |
  sed -n 's/^ *Machine: *//p') == "$machine" ]] ||
  { echo "not an $arch binary: $build_dir/tools/payload/payload" >&2; exit 1; }
if [[ $arch == armhf ]]; then
  "$triplet-readelf" -h "$build_dir/tools/payload/payload" | grep -q "hard-float" ||
    { echo "not a hard-float binary: $build_dir/tools/payload/payload" >&2; exit 1; }
fi
ctest --test-dir "$build_dir" --output-on-failure -j"$(nproc)" "$@"

deb_dir=$build_dir/deb
echo "== dpkg-buildpackage -a $arch -Pcross,nocheck" >&2
bash scripts/build-deb.sh "$deb_dir" -a "$arch" -Pcross,nocheck
bash scripts/check-deb.sh "$deb_dir" "$arch"

# The packaged binaries, not only the built ones, on a small tree: the
# manifest must be the reference one, payload-verify must accept it and
# name a changed file, and a failed check's report must name the function.
deb=$(ls "$deb_dir"/payload_*_"$arch".deb)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$deb" "$work/root"
mkdir -p "$work/tree/sub"
printf 'hello\n' >"$work/tree/a.txt"
head -c 600000 /dev/urandom >"$work/tree/sub/b.bin"
status=0
(cd "$work/tree" && "$emulator" "$work/root/usr/bin/payload") || status=$?
python3 testing/reference_manifest.py "$work/tree" >"$work/expected.json"
if [[ $status -ne 1 ]] || ! cmp -s "$work/expected.json" "$work/tree/payload.json"; then
  echo "packaged payload in $(basename "$deb"): exit status $status, manifest" \
    "$(cmp -s "$work/expected.json" "$work/tree/payload.json" && echo matches || echo differs)" >&2
  exit 1
fi
echo "packaged payload in $(basename "$deb"): manifest matches the reference"
status=0
"$emulator" "$work/root/usr/bin/payload-verify" "$work/tree" >"$work/verify.txt" 2>&1 || status=$?
printf 'changed\n' >"$work/tree/a.txt"
changed=0
"$emulator" "$work/root/usr/bin/payload-verify" "$work/tree" >>"$work/verify.txt" 2>&1 || changed=$?
if [[ $status -ne 0 || $changed -ne 1 ]] || ! grep -q 'a\.txt' "$work/verify.txt"; then
  cat "$work/verify.txt" >&2
  echo "packaged payload-verify: $status on the unchanged tree, $changed after a change (expected 0 and 1)" >&2
  exit 1
fi
echo "packaged payload-verify: unchanged tree 0, a.txt changed 1"
python3 packaging/stripped_report_test.py --payload "$work/root/usr/bin/payload" \
  --shim "$build_dir/packaging/libpayload_digest_failure_shim.so" \
  --readelf "$triplet-readelf" --emulator "$emulator"
echo "packaged payload: the fatal report names the failing function"
