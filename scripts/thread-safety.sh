#!/usr/bin/env bash
# Builds the libraries and both tools with clang's -Wthread-safety as an
# error (BUILD_DIR, default build-thread-safety), so that every access to
# a field a mutex guards is checked to hold it. The tests are left out:
# the logging tests use a GNU attribute that clang 14 lacks.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
bash scripts/install-deps.sh clang

build_dir=${BUILD_DIR:-build-thread-safety}
CC=clang CXX=clang++ cmake -S . -B "$build_dir" -DPAYLOAD_WERROR=ON \
  -DPAYLOAD_THREAD_SAFETY=ON -DPAYLOAD_BUILD_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$build_dir" -j"$(nproc)" --target payload payload-verify
