# Sourced by the test and benchmark scripts: re-runs the calling script in a private network
# namespace with nothing but loopback (root, or unprivileged user namespaces), so that camera
# look-ups by name, which broadcast GigE Vision discovery on every interface and may ask DNS,
# cannot send a packet off the machine. The GigE tests make their own namespaces from there.
# Usage: gemlo_private_net "$0" "$@"
gemlo_private_net() {
  [ -n "${GEMLO_PRIVATE_NET:-}" ] && return 0
  local inner='ip link set lo up && exec bash "$0" "$@"'
  if [ "$(id -u)" -eq 0 ] && unshare --net true 2>/dev/null; then
    exec env GEMLO_PRIVATE_NET=1 unshare --net -- bash -c "$inner" "$@"
  elif unshare --user --map-root-user --net true 2>/dev/null; then
    exec env GEMLO_PRIVATE_NET=1 unshare --user --map-root-user --net -- bash -c "$inner" "$@"
  fi
  echo "$(basename "$1"): no private network namespace available; running in the machine's own"
}
