#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the normal build, then the whole suite
# under AddressSanitizer + UndefinedBehaviorSanitizer and under ThreadSanitizer, then a smoke pass
# of the benchmarks. GEMLO_QUICK=1 runs the normal build only.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
bash "$top/scripts/install-deps.sh"

. "$top/scripts/private-net.sh"
gemlo_private_net "$0" "$@"

run_suite() { # name build-dir [cmake args...]
  local name=$1 dir=$2; shift 2
  echo "=== $name: build"
  bash "$top/scripts/build.sh" "$dir" -DGEMLO_BUILD_BENCH=OFF "$@"
  echo "=== $name: test"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 300)
}

run_suite "tests" "$top/build"
if [ "${GEMLO_QUICK:-0}" != 1 ]; then
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:suppressions=$top/tests/sanitizers/asan.supp"
  export LSAN_OPTIONS="suppressions=$top/tests/sanitizers/lsan.supp:print_suppressions=0"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$top/tests/sanitizers/tsan.supp"
  if [ -d "$top/tests/sanitizers" ]; then
    run_suite "address+undefined" "$top/build-asan" -DGEMLO_SANITIZE=address,undefined
    run_suite "thread" "$top/build-tsan" -DGEMLO_SANITIZE=thread
  fi
  echo "=== fuzz: drvUserCreate, the shell's line parser and CA messages, ${GEMLO_FUZZ_SECONDS:-60} s each"
  bash "$top/tests/fuzz/run.sh" "${GEMLO_FUZZ_SECONDS:-60}"
  if [ -x "$top/bench/run" ]; then
    echo "=== benchmarks: smoke pass"
    "$top/bench/run" --smoke
  fi
fi
