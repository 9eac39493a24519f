#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer + AddressSanitizer + UndefinedBehaviorSanitizer)
# and fuzzes each for a bounded time on its committed corpus, all at once:
# run.sh [seconds-per-target] (default 60). Exits non-zero when a target crashes, leaks or reports; the reproducer is left in
# the work directory ($GEMLO_FUZZ_WORK, default build-fuzz/ at the top of the tree) and named in the output.
# New inputs go to the work directory, not to the committed corpus.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# Opening "Fake_1" makes Aravis broadcast GigE Vision discovery: keep it off the network.
. "$here/../../scripts/private-net.sh"
gemlo_private_net "$0" "$@"
seconds=${1:-60}
work=${GEMLO_FUZZ_WORK:-$(cd "$here/../.." && pwd)/build-fuzz}
build=$work/build
mkdir -p "$build"

cmake -S "$here" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:suppressions=$here/../sanitizers/asan.supp"
export LSAN_OPTIONS="suppressions=$here/../sanitizers/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# GObject instances come from GLib's slice allocator unless told otherwise; LeakSanitizer sees
# only what malloc hands out.
export G_SLICE=always-malloc

# The targets fuzz at the same time, so the run takes the time of one.
targets=(drvUserCreate iocsh caMessages expressions)
pids=()
for target in "${targets[@]}"; do
  found=$work/corpus-$target
  artifacts=$work/artifacts-$target/
  mkdir -p "$found" "$artifacts"
  # The first corpus directory receives new inputs; the committed one is only read.
  "$build/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
    -dict="$here/$target.dict" -artifact_prefix="$artifacts" -print_final_stats=1 \
    "$found" "$here/corpus/$target" >"$work/$target.log" 2>&1 &
  pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  echo "=== fuzz $target: ${seconds}s"
  if wait "${pids[$i]}"; then
    grep -E "^stat::number_of_executed_units|^stat::new_units_added|^#[0-9]+.*DONE" "$work/$target.log" || true
  else
    status=1
    echo "fuzz $target FAILED; last lines of $work/$target.log:"
    tail -n 40 "$work/$target.log"
  fi
done
exit $status
