#!/usr/bin/env bash
# Runs a Windows test program under Wine (tools/wine-run.sh, in the tests' prefix) with an X
# server of its own (Xvfb, started by xvfb-run -a). Exits 77 (skipped) without Xvfb.
# Usage: RunUnderWineXvfb.sh <program.exe> [arguments...]
set -euo pipefail
if ! command -v xvfb-run >/dev/null || ! command -v Xvfb >/dev/null; then
  echo "skipped: xvfb-run is not installed (apt-get install xvfb xauth)"
  exit 77
fi
wine_run="$(cd "$(dirname "$0")/../.." && pwd)/tools/wine-run.sh"
# -noreset: the server must not reset whenever the last connection closes. -a takes a free
# display from a random start.
exec xvfb-run -a -n $((200 + RANDOM % 20000)) \
  -s "-screen 0 1280x1024x24 -nolisten tcp -noreset" bash "$wine_run" "$@"
