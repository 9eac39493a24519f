#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the normal build, then the whole suite
# under AddressSanitizer + UndefinedBehaviorSanitizer and under ThreadSanitizer, then the fuzz
# targets for a bounded time and a smoke pass of the benchmarks. GEMLO_QUICK=1 runs the normal
# build only.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
# Most tests wait on cameras, sockets and child IOCs rather than compute: on a small machine twice
# the cores keeps them busy (the suite is made to hold at that load).
test_jobs=$(( jobs <= 4 ? 2 * jobs : jobs ))
bash "$top/scripts/install-deps.sh"

. "$top/scripts/private-net.sh"
gemlo_private_net "$0" "$@"

# Each suite configures its directory with the tests on and its own sanitizers (build.sh sets
# every option), whatever run-ioc.sh or a developer left there; a suite that finds no test fails.
run_suite() { # name build-dir sanitizers
  local name=$1 dir=$2 sanitize=$3
  echo "=== $name: build"
  bash "$top/scripts/build.sh" "$dir" -DGEMLO_BUILD_TESTS=ON -DGEMLO_SANITIZE="$sanitize"
  echo "=== $name: test"
  (cd "$dir" && ctest --no-tests=error --output-on-failure -j "$test_jobs" --timeout 300)
}

run_suite "tests" "$top/build" ""
if [ "${GEMLO_QUICK:-0}" != 1 ]; then
  ( # the sanitizers' settings for these two suites only
    sup=$top/tests/sanitizers
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:suppressions=$sup/asan.supp"
    export LSAN_OPTIONS="suppressions=$sup/lsan.supp:print_suppressions=0"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$sup/tsan.supp"
    # GLib 2.74 hands GObject instances and list nodes out of its slice allocator, where
    # LeakSanitizer cannot see a buffer, camera or list that is never released; plain malloc
    # makes such a leak show, in every test and in the IOC processes the tests start.
    export G_SLICE=always-malloc
    run_suite "address+undefined" "$top/build-asan" address,undefined
    run_suite "thread" "$top/build-tsan" thread
  )
  echo "=== fuzz: drvUserCreate, the shell's line parser and CA messages, ${GEMLO_FUZZ_SECONDS:-60} s each"
  bash "$top/tests/fuzz/run.sh" "${GEMLO_FUZZ_SECONDS:-60}"
  echo "=== benchmarks: smoke pass"
  # In the normal suite's build: only the benchmarks' own sources are left to compile.
  GEMLO_BENCH_BUILD_DIR=$top/build GEMLO_BENCH_BUILD_TYPE=${GEMLO_BUILD_TYPE:-RelWithDebInfo} \
    "$top/bench/run" --smoke
fi
