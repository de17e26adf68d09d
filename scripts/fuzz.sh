#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into BUILD_DIR (default build-fuzz)
# and runs each for FUZZ_SECONDS (default 45) from the seed corpus in
# fuzz/corpus/<target>/. New inputs go to BUILD_DIR/corpus/<target>/, a
# failing input to BUILD_DIR/crash-*; the run then fails.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
bash scripts/install-deps.sh clang libclang-rt-14-dev

build_dir=${BUILD_DIR:-build-fuzz}
seconds=${FUZZ_SECONDS:-45}
targets=(json_escape fs_path root_hash tree_hasher manifest_reader long_string
  manifest_key)

# The libraries get coverage counters and sanitizers too; only the targets
# link libFuzzer's main.
CC=clang CXX=clang++ cmake -S . -B "$build_dir" -DPAYLOAD_WERROR=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPAYLOAD_BUILD_TESTS=OFF \
  -DPAYLOAD_FUZZ=ON -DPAYLOAD_SANITIZE=address,undefined,fuzzer-no-link \
  >/dev/null
cmake --build "$build_dir" -j"$(nproc)" --target "${targets[@]/#/fuzz_}"

export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
for target in "${targets[@]}"; do
  mkdir -p "$build_dir/corpus/$target"
  log="$build_dir/fuzz_$target.log"
  echo "fuzz_$target: ${seconds} s, log in $log" >&2
  status=0
  "$build_dir/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=20 \
    -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build_dir/crash-$target-" \
    "$build_dir/corpus/$target" "fuzz/corpus/$target" >"$log" 2>&1 ||
    status=$?
  grep -E '^(Done|stat::)|ERROR|SUMMARY' "$log" >&2 || true
  if [[ $status -ne 0 ]]; then
    tail -n 40 "$log" >&2
    echo "fuzz_$target failed; input in $build_dir/crash-$target-*" >&2
    exit 1
  fi
done
