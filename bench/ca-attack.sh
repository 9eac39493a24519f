#!/usr/bin/env bash
# Memory and threads of the IOC under what one client can do to its Channel Access server:
#   bench/ca-attack.sh [APP_DIR] [ATTACK]
# APP_DIR holds gemloApp (default: build/GemloApp/src; a copy of another build's gemloApp and its
# libraries runs with LD_LIBRARY_PATH pointing there). Each attack gets a fresh IOC on the
# simulated camera, inside a private network namespace, on loopback only.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
app=${1:-$top/build/GemloApp/src}
attack=${2:-$top/build/bench/caAttack}
if [ -z "${CA_ATTACK_INSIDE:-}" ]; then
  exec unshare --net env CA_ATTACK_INSIDE=1 bash "$0" "$app" "$attack"
fi
ip link set lo up
ulimit -n 20000
pv=13GEM1:cam1:Acquire
cd "$top/iocBoot/iocGemlo"
fifo=$(mktemp -u)
mkfifo "$fifo"
exec 3<>"$fifo"
run() {
  local log pid
  log=$(mktemp)
  # The console stays open (fd 3) so the IOC's shell waits for commands.
  LD_LIBRARY_PATH="$app" TOP="$top" "$app/gemloApp" st.cmd <"$fifo" >"$log" 2>&1 &
  pid=$!
  for _ in $(seq 300); do
    if ss -ltn | grep -q ':5064 '; then break; fi
    sleep 0.1
  done
  sleep 1
  "$attack" "$pid" 5064 "$@" || true
  echo "  console: $(grep -c "^CAS:" "$log" || true) CAS lines"; grep "^CAS:" "$log" | head -3 | sed "s/^/    /" || true
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -f "$log"
}
run big 40
run idle 9000
run chans 100000 "$pv"
run subs 50000 "$pv"
run half 90
exec 3>&-
rm -f "$fifo"
