#!/usr/bin/env bash
# The Windows pulsetide-render's --help describes the Windows build: it reads and writes WAV
# files itself, draws no plot and looks for the modules next to itself; it promises none of the
# Linux build's libsndfile formats, PNG plot or Linux plug-in folders.
# Usage: WindowsHelp.sh WINE_RUN WINDOWS_RENDER
set -euo pipefail
wine_run=$1 windows_render=$2
help=$(bash "$wine_run" "$windows_render" --help | tr -d '\r')
failed=0
for promise in libsndfile PNG plot --out-png /usr/lib "~/.clap" ".so "; do
  if grep -qF -- "$promise" <<<"$help"; then
    echo "--help mentions '$promise', which the Windows build does not have"
    failed=1
  fi
done
for statement in "Input files must be WAV files" "written as a WAV file." "DLL inside it"; do
  if ! grep -qF -- "$statement" <<<"$help"; then
    echo "--help does not say '$statement'"
    failed=1
  fi
done
[[ $failed -eq 0 ]] && echo "the Windows --help describes the Windows build"
exit "$failed"
