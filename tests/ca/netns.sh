#!/usr/bin/env bash
# netns.sh COMMAND...: runs COMMAND in a network namespace of its own with only loopback up, so a
# test's IOC can use the default Channel Access ports while other tests run theirs. Without
# namespaces (no root, no user namespaces) COMMAND runs here and GEMLO_CA_SHARED_NET=1 tells it to
# pick free ports instead.
set -euo pipefail
inner='ip link set lo up && exec "$@"'
if unshare --net true 2>/dev/null; then
  exec unshare --net -- bash -c "$inner" bash "$@"
elif unshare --user --map-root-user --net true 2>/dev/null; then
  exec unshare --user --map-root-user --net -- bash -c "$inner" bash "$@"
fi
export GEMLO_CA_SHARED_NET=1
exec "$@"
