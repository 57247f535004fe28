#!/usr/bin/env bash
# The Windows pulsetide-render, run under Wine, renders the demo through the Windows CLAP module
# and VST3 bundle; both renders must be bit-identical to each other and to the Linux tool's
# render of the demo through the Linux CLAP module (same code, same floating-point operations).
# Usage: WindowsRender.sh WINE_RUN WINDOWS_RENDER LINUX_RENDER OUT_DIR
# Exits 77 (skipped) when the Linux tool has not been built.
set -euo pipefail
wine_run=$1 windows_render=$2 linux_render=$3 out=$4
mkdir -p "$out"
rm -f "$out"/*.wav
segment="pt_test_winrender_$$"
cleanup() {
  rm -f "/dev/shm/$segment"
  rm -f "${PT_WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/pulsetide/wine}"/drive_c/ProgramData/boost_interprocess/*/"$segment"
}
trap cleanup EXIT

for format in clap vst3; do
  (cd "$out" && bash "$wine_run" "$windows_render" --format "$format" --registry "$segment" \
    --quiet --out-wav "windows-$format.wav")
done
# The demo: 8 s of stereo 32-bit float at 48 kHz. The sample data ends each file.
bytes=$((8 * 48000 * 2 * 4))
tail -c "$bytes" "$out/windows-clap.wav" >"$out/windows-clap.raw"
tail -c "$bytes" "$out/windows-vst3.wav" >"$out/windows-vst3.raw"
cmp "$out/windows-clap.raw" "$out/windows-vst3.raw"
[[ $(stat -c %s "$out/windows-clap.raw") -eq $bytes ]]

if [[ ! -x "$linux_render" ]]; then
  echo "no Linux pulsetide-render at $linux_render: the comparison with Linux is skipped"
  exit 77
fi
"$linux_render" --format clap --registry "$segment" --quiet --out-wav "$out/linux-clap.wav" \
  --out-png "$out/linux-clap.png"
tail -c "$bytes" "$out/linux-clap.wav" >"$out/linux-clap.raw"
cmp "$out/windows-clap.raw" "$out/linux-clap.raw"
echo "Windows CLAP, Windows VST3 and Linux CLAP renders are bit-identical"
