#!/usr/bin/env bash
# The Wine prefix in which the Windows build's tests run, and its wineserver.
#   tools/wine-prefix.sh start   creates the prefix if needed and starts a persistent wineserver
#   tools/wine-prefix.sh stop    stops that wineserver
# The prefix lives in PT_WINEPREFIX (default ~/.cache/pulsetide/wine); tools/wine-run.sh uses
# the same one. ctest must find the wineserver running: a wineserver that the first test starts
# on its own stays attached to ctest's output and ctest waits for it forever.
set -euo pipefail
export WINEPREFIX="${PT_WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/pulsetide/wine}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEARCH=win64
# No Mono or Gecko installer dialogs while the prefix is created.
export WINEDLLOVERRIDES="mscoree,mshtml="

# Boost.Interprocess names its folder for shared objects after the boot id that Windows keeps
# in the registry. A fresh Wine prefix has none: every process then fails to create or open
# a shared object, and two processes never meet.
readonly boot_key='HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\Memory Management\PrefetchParameters'

case "${1:-}" in
  start)
    mkdir -p "$(dirname "$WINEPREFIX")"
    if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
      wineboot -i >/dev/null 2>&1
    fi
    # A persistent server of our own (one left from wineboot or an earlier run goes first).
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
    wineserver -p </dev/null >/dev/null 2>&1
    if ! wine reg query "$boot_key" /v BootId >/dev/null 2>&1; then
      wine reg add "$boot_key" /v BootId /t REG_DWORD /d 1 /f >/dev/null 2>&1
    fi
    wine reg query "$boot_key" /v BootId >/dev/null 2>&1 ||
      { echo "wine-prefix: cannot set BootId in $WINEPREFIX" >&2; exit 1; }
    ;;
  stop)
    wineserver -k >/dev/null 2>&1 || true
    ;;
  *)
    echo "usage: $0 start|stop" >&2
    exit 2
    ;;
esac
