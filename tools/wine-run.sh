#!/usr/bin/env bash
# Runs a Windows program of the cross build under Wine, in the test prefix that
# tools/wine-prefix.sh sets up. ctest uses it as the cross-compiling emulator.
set -euo pipefail
export WINEPREFIX="${PT_WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/pulsetide/wine}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEARCH=win64
exec wine "$@"
