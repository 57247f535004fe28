#!/usr/bin/env bash
# Measures an open editor's CPU (idle and with a moving scope, at 720x320 and 2160x960) and the
# time Close takes, under Xvfb with Mesa's software OpenGL, and once more without GLX
# (XPutImage). Runs in a mount namespace with a private /dev/shm, like the tests.
# Usage: bench/editor/measure-editor.sh [build dir] [seconds per figure]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build/release}
seconds=${2:-5}
tool=$build/bench/editor/pulsetide-editor-cpu
[[ -x $tool ]] || { echo "build pulsetide-editor-cpu first (cmake --build --preset release --target pulsetide-editor-cpu)"; exit 1; }
xvfb=$here/../../tests/editor/RunUnderXvfb.sh
for glx in "+extension GLX" "-extension GLX"; do
  echo "== Xvfb $glx"
  for size in "720 320" "2160 960"; do
    # shellcheck disable=SC2086
    bash "$xvfb" "$glx" "$tool" $size "$seconds"
  done
done
