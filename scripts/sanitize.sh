#!/usr/bin/env bash
# Runs the whole test suite against a build with AddressSanitizer and
# UndefinedBehaviorSanitizer (BUILD_DIR, default build-asan), then the
# end-to-end tests once under valgrind memcheck against a plain build with
# debug information (VALGRIND_BUILD_DIR, default build-rel). Any sanitizer
# report or memcheck error fails the run. The compiler is gcc unless
# SANITIZE_CC and SANITIZE_CXX say otherwise (the logging tests use a GNU
# attribute that clang 14 lacks).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
bash scripts/install-deps.sh valgrind

build_dir=${BUILD_DIR:-build-asan}
plain_dir=${VALGRIND_BUILD_DIR:-build-rel}
jobs=$(nproc)

CC=${SANITIZE_CC:-gcc} CXX=${SANITIZE_CXX:-g++} cmake -S . -B "$build_dir" \
  -DPAYLOAD_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPAYLOAD_SANITIZE=address,undefined >/dev/null
cmake --build "$build_dir" -j"$jobs"

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
asan=strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1
# Unit tests with leak checking.
ASAN_OPTIONS=$asan:detect_leaks=1 \
  ctest --test-dir "$build_dir" --output-on-failure -j"$jobs" -E 'e2e|fault'
# End-to-end tests: many run the tool under strace, where the leak checker
# cannot work (memcheck below checks leaks instead), and one bounds the
# tool's peak memory, which a small quarantine and no fake stacks keep in
# reach.
ASAN_OPTIONS=strict_string_checks=1:detect_leaks=0:quarantine_size_mb=4:thread_local_quarantine_size_kb=256 \
  ctest --test-dir "$build_dir" --output-on-failure -j"$jobs" -R 'e2e|fault'

cmake -S . -B "$plain_dir" -DPAYLOAD_WERROR=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$plain_dir" -j"$jobs" --target payload
# Debian's valgrind is a shell wrapper, which fails in a removed current
# directory before the tool starts; its binary runs anywhere.
memcheck="$(command -v valgrind.bin || command -v valgrind)"
memcheck+=" --error-exitcode=99 -q --leak-check=full"
memcheck+=" --errors-for-leak-kinds=definite,indirect"
payload_bin="$plain_dir/tools/payload/payload"
e2e=tools/payload/e2e
# Memcheck output on stderr or its status 99 fails a test. The 3 GiB sparse
# file would take most of an hour under memcheck and is left out; strace and
# preload cases skip themselves under an emulator.
python3 "$e2e/e2e_test.py" --payload "$payload_bin" --emulator "$memcheck" \
  OracleTest ManifestTest PermissionTest ParallelismTest WriteFailureTest \
  WorkingDirectoryTest RealTreeTest
python3 "$e2e/fault_test.py" --payload "$payload_bin" --emulator "$memcheck" \
  WriteFaultTest HostileTreeTest
