#!/usr/bin/env bash
# Runs the whole test suite against a build with AddressSanitizer and
# UndefinedBehaviorSanitizer (BUILD_DIR, default build-asan), the unit tests
# and both tools against one with ThreadSanitizer, then the end-to-end tests
# once under valgrind memcheck against a plain build with debug information
# (VALGRIND_BUILD_DIR, default build-rel). Any sanitizer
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

# ThreadSanitizer (TSAN_BUILD_DIR, default build-tsan): the unit tests, then
# both tools on a tree of many small files and a few large ones, whose
# manifest must be the plain build's.
tsan_dir=${TSAN_BUILD_DIR:-build-tsan}
CC=${SANITIZE_CC:-gcc} CXX=${SANITIZE_CXX:-g++} cmake -S . -B "$tsan_dir" \
  -DPAYLOAD_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPAYLOAD_SANITIZE=thread >/dev/null
cmake --build "$tsan_dir" -j"$jobs"
tsan_tools=$(realpath "$tsan_dir")/tools
export TSAN_OPTIONS="halt_on_error=1:exitcode=66:suppressions=$repo/scripts/tsan.supp"
ctest --test-dir "$tsan_dir" --output-on-failure -j"$jobs" -E 'e2e|fault|package'
tsan_tree=$(mktemp -d)
python3 - "$tsan_tree" <<'PY'
import os, sys
root = sys.argv[1]
for d in range(100):
    os.makedirs(f"{root}/d{d:03}")
    for f in range(200):
        with open(f"{root}/d{d:03}/f{f:03}", "wb") as out:
            out.write(os.urandom((d * 200 + f) % 3000))
for n in range(3):
    with open(f"{root}/big{n}", "wb") as out:
        out.write(os.urandom((24 << 20) + n * 4097))
PY
# payload's status is 1 once it has written the manifest.
written() { local status=0; (cd "$tsan_tree" && "$1") || status=$?; [[ $status == 1 ]]; }
written "$tsan_tools/payload/payload"
cp "$tsan_tree/payload.json" "$tsan_tree.json"
(cd "$tsan_tree" && "$tsan_tools/payload_verify/payload-verify" -q)
unset TSAN_OPTIONS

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

# The threaded run's manifest is the plain build's.
written "$(realpath "$payload_bin")"
cmp "$tsan_tree/payload.json" "$tsan_tree.json"
rm -rf "$tsan_tree" "$tsan_tree.json"
