#!/usr/bin/env bash
# Cross-builds the Windows modules and their tests (preset "windows") and runs the tests under
# Wine, in the prefix of tools/wine-prefix.sh. Needs tools/setup.sh --with-windows.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/wine-prefix.sh start
trap 'bash tools/wine-prefix.sh stop' EXIT
cmake --preset windows >/dev/null
cmake --build --preset windows -j"$(nproc)"
ctest --preset windows -E '^editor_win$'
# The editors in a Win32 host under Wine and Xvfb, timed on their own.
editor_start=$SECONDS
ctest --preset windows -R '^editor_win$'
echo "Windows editor tests (editor_win): $((SECONDS - editor_start)) s"
