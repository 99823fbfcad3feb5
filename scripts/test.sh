#!/usr/bin/env bash
# The whole test run on a fresh machine: installs the packages, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every test, builds with ThreadSanitizer and runs the threaded
# tests, and runs the fuzz targets for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/install-deps.sh

jobs=${QV_JOBS:-$(nproc)}  # a developer sharing the machine may ask for fewer
build() {  # build DIR [cmake args...]
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -G Ninja -DQV_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" --parallel "$jobs"
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

echo "== address and undefined-behaviour sanitizers: every test"
build build/asan -DCMAKE_BUILD_TYPE=Debug "-DQV_SANITIZE=address;undefined" -DQV_BENCH=OFF
ctest --test-dir build/asan --output-on-failure --parallel "$jobs" --label-exclude fuzz

echo "== thread sanitizer: threaded tests"
build build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_SANITIZE=thread -DQV_BENCH=OFF
ctest --test-dir build/tsan --output-on-failure --parallel "$jobs" --label-regex threaded

if [ -f tests/fuzz/CMakeLists.txt ]; then
  echo "== fuzz targets (clang, libFuzzer), bounded"
  build build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DQV_FUZZ=ON -DQV_BENCH=OFF
  ctest --test-dir build/fuzz --output-on-failure --parallel "$jobs" --label-regex fuzz
fi
