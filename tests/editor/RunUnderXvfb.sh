#!/usr/bin/env bash
# Runs a test program under an X server of its own (Xvfb, started by xvfb-run -a), in a mount
# namespace with a private /dev/shm, so that the instances it creates never meet the machine's
# registry. Exits 77 (skipped) when Xvfb or a mount namespace is not available.
# Usage: RunUnderXvfb.sh "<extra Xvfb options>" <program> [arguments...]
set -euo pipefail
server_options=$1
shift
if ! command -v xvfb-run >/dev/null || ! command -v Xvfb >/dev/null; then
  echo "skipped: xvfb-run is not installed (apt-get install xvfb xauth)"
  exit 77
fi
if ! unshare -m true 2>/dev/null; then
  echo "skipped: cannot create a mount namespace (needs root) to isolate the registry"
  exit 77
fi
# shellcheck disable=SC2016
exec unshare -m bash -c '
  set -euo pipefail
  mount --make-rprivate /
  mount -t tmpfs -o mode=1777 tmpfs /dev/shm
  server_options=$1
  shift
  # -noreset: the server must not reset (and refuse connections meanwhile) whenever the last
  # connection closes. -a takes the first free display from a random start: servers that other mount namespaces
  # start do not show their lock files here, but share the abstract socket names.
  exec xvfb-run -a -n $((200 + RANDOM % 20000)) \
    -s "-screen 0 2400x1200x24 -nolisten tcp -noreset $server_options" "$@"
' bash "$server_options" "$@"
