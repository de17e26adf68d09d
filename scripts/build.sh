#!/usr/bin/env bash
# Configures and builds payload into BUILD_DIR (default: build). Extra
# arguments go to cmake's configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -DPAYLOAD_WERROR=ON "$@" >/dev/null
cmake --build "$build_dir" -j"$(nproc)"
