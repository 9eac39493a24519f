#!/usr/bin/env bash
# Configures and builds a build directory: build.sh [BUILD_DIR] [cmake args...] [-- targets...]
# Every option the project has is set on each call (the normal build: tests on, benchmarks off,
# no sanitizer), then the caller's arguments override them, so what a directory builds never
# depends on what an earlier call or a hand-made configuration left in its cache. Without
# targets it builds everything the configuration enables.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$top/build}
shift || true
args=() targets=()
while [ $# -gt 0 ]; do
  if [ "$1" = -- ]; then shift; targets=("$@"); break; fi
  args+=("$1"); shift
done
cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE="${GEMLO_BUILD_TYPE:-RelWithDebInfo}" \
  -DGEMLO_BUILD_TESTS=ON -DGEMLO_BUILD_BENCH=OFF -DGEMLO_SANITIZE= "${args[@]}" >/dev/null
if [ ${#targets[@]} -eq 0 ]; then
  cmake --build "$dir" -j "$(nproc)"
else
  cmake --build "$dir" -j "$(nproc)" --target "${targets[@]}"
fi
