#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: the native suite, a
# clang build that checks the locking, the suite under sanitizers and
# memcheck, the fuzz targets for a bounded time, the whole suite on the
# 32-bit and 64-bit ARM builds under qemu with their Debian packages, and
# the native Debian package test. Each step stops the run when it fails.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
step() { echo "== $*" >&2; SECONDS=0; "$@"; echo "== $*: ${SECONDS} s" >&2; }

bash scripts/install-deps.sh
BUILD_DIR=build bash scripts/build.sh
step ctest --test-dir build --output-on-failure -j"$(nproc)"
step bash scripts/thread-safety.sh
step bash scripts/sanitize.sh
step bash scripts/fuzz.sh
step bash scripts/cross-test.sh armhf
step bash scripts/cross-test.sh arm64
step bash scripts/package-test.sh
