#!/usr/bin/env bash
# Runs Debian ardour's VST3 scanner on the built bundle and checks that it found the plug-in.
# The scanner exits 0 even when it fails, so its output decides.
# Usage: ArdourScan.sh <bundle> <cache-dir>
# Exit 77: skipped (no scanner, or no private mount namespace for the registry).
set -u
bundle=$1
cache=$2
source "$(dirname "$0")/ArdourPrelude.sh"
ardour_prelude "$bundle" /usr/lib/ardour7/ardour-vst3-scanner
rm -rf "$cache"
mkdir -p "$cache"
out=$(unshare -m bash -c '
  mount -t tmpfs -o size=8m tmpfs /dev/shm || exit 90
  export XDG_CACHE_HOME="$1" LD_LIBRARY_PATH=/usr/lib/ardour7
  exec /usr/lib/ardour7/ardour-vst3-scanner -f -v "$2"
' scan "$cache" "$bundle" 2>&1)
rc=$?
echo "$out"
if [[ $rc -eq 90 ]]; then
  echo "skipped: cannot mount a private /dev/shm"
  exit 77
fi
if [[ $rc -ne 0 ]]; then
  echo "FAIL: the scanner exited with $rc"
  exit 1
fi
if ! grep -q 'Found Plugin: Pulsetide' <<<"$out"; then
  echo "FAIL: the scanner did not find Pulsetide"
  exit 1
fi
if grep -q '\[ERROR\]' <<<"$out"; then
  echo "FAIL: the scanner reported an error"
  exit 1
fi
echo "PASS"
