#!/usr/bin/env bash
# Measures the Windows build's open editor under Wine (CPU of the host process idle and with a
# moving scope, at 720x320, and the time Close takes), next to the Linux build's figures from the
# same machine in the same run (without GLX, as the Windows editor presents without OpenGL).
# Needs both builds: cmake --build --preset windows --target pulsetide-editor-cpu and
# cmake --build --preset release --target pulsetide-editor-cpu; and tools/setup.sh --with-windows.
# Usage: bench/editor/measure-editor-windows.sh [seconds per figure]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$here/../..
seconds=${1:-5}
windows_tool=$root/build/windows/bench/editor/pulsetide-editor-cpu.exe
linux_tool=$root/build/release/bench/editor/pulsetide-editor-cpu
for tool in "$windows_tool" "$linux_tool"; do
  [[ -x $tool || -f $tool ]] || { echo "build $tool first"; exit 1; }
done
bash "$root/tools/wine-prefix.sh" start
trap 'bash "$root/tools/wine-prefix.sh" stop' EXIT
echo "== Windows build under Wine (GDI presentation)"
bash "$root/tests/editorwin/RunUnderWineXvfb.sh" "$windows_tool" 720 320 "$seconds"
echo "== Linux build, Xvfb without GLX (XPutImage)"
bash "$root/tests/editor/RunUnderXvfb.sh" "-extension GLX" "$linux_tool" 720 320 "$seconds"
echo "== Linux build, Xvfb with GLX (Mesa's software OpenGL)"
bash "$root/tests/editor/RunUnderXvfb.sh" "+extension GLX" "$linux_tool" 720 320 "$seconds"
