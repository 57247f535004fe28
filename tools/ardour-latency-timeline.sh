#!/usr/bin/env bash
# Where Debian ardour (7, headless Lua session, dummy backend) puts the audio of a track whose
# Pulsetide Receiver reports a latency: the same automated step in a DSP script's level on a
# plain track and, before the Receiver, on a latent one, recorded after each. When both tracks
# show the step at the same transport frame, ardour ran the processors before the Receiver
# ahead by its latency (as it reads a latent track's audio ahead) and the Receiver's output is
# heard at the transport position it is recorded at: what tools/measure-groove-ardour.sh relies
# on. Prints, per buffer size and timing, the frame of the step on each track and the latencies.
# A measurement, not a test; about 10 s per row.
#
# Everything runs in a mount namespace with a /dev/shm of its own (needs root) and with a home
# of its own for ardour's configuration and caches.
#
# Usage: tools/ardour-latency-timeline.sh [options]
#   --bundle DIR        the Pulsetide.vst3 bundle (build/release/Pulsetide.vst3)
#   --buffers LIST      ardour's buffer sizes, comma-separated (256,1024)
#   --timing LIST       the Receiver's Timing: live, aligned or both (live,aligned)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
bundle=$root/build/release/Pulsetide.vst3
buffers=256,1024
timings=live,aligned
while [[ $# -gt 0 ]]; do
  case $1 in
    --bundle) bundle=$2; shift 2 ;;
    --buffers) buffers=$2; shift 2 ;;
    --timing) timings=$2; shift 2 ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done

check() {  # check <option> <value> <pattern>: the value matches the pattern, or the run ends
  [[ $2 =~ ^($3)$ ]] || { echo "bad value for $1: $2" >&2; exit 2; }
}
check --buffers "$buffers" '[0-9]+(,[0-9]+)*'
check --timing "$timings" '(live|aligned)(,live|,aligned)*'

if [[ ! -x /usr/lib/ardour7/luasession ]]; then
  echo "/usr/lib/ardour7/luasession is missing (tools/setup.sh --with-hosts installs ardour)" >&2
  exit 1
fi
if [[ ! -f $bundle/Contents/x86_64-linux/Pulsetide.so ]]; then
  echo "no bundle at $bundle (cmake --build --preset release --target pt_vst3)" >&2
  exit 1
fi
if ! unshare -m true 2>/dev/null; then
  echo "cannot create a mount namespace (needs root): the instances must keep off the" \
       "machine's registry" >&2
  exit 1
fi
bundle=$(cd "$bundle" && pwd)

work=$(mktemp -d /tmp/pt-ardour-timeline.XXXXXX)
trap 'rm -rf "$work"' EXIT
home=$work/ardour-home
mkdir -p "$home/.vst3" "$home/.config/ardour7/scripts"
cp -r "$bundle" "$home/.vst3/Pulsetide.vst3"
# ardour trusts a cache entry only when it is strictly newer than the module, in whole seconds.
find "$home/.vst3" -exec touch -d '2020-01-01 00:00:00' {} +
cp "$here/measure-groove-ardour-dsp.lua" "$home/.config/ardour7/scripts/"

unshare -m bash -c '
  set -eu
  mount -t tmpfs -o size=8m tmpfs /dev/shm
  work=$1 here=$2 buffers=$3 timings=$4
  export HOME=$work/ardour-home XDG_CONFIG_HOME=$work/ardour-home/.config \
         XDG_CACHE_HOME=$work/ardour-home/.cache
  export LD_LIBRARY_PATH=/usr/lib/ardour7 ARDOUR_DATA_PATH=/usr/share/ardour7 \
         ARDOUR_CONFIG_PATH=/etc/ardour7 ARDOUR_DLL_PATH=/usr/lib/ardour7
  /usr/lib/ardour7/ardour-vst3-scanner -f "$HOME/.vst3/Pulsetide.vst3" >/dev/null 2>&1
  for buffer in ${buffers//,/ }; do
    for timing in ${timings//,/ }; do
      folder=$work/$buffer-$timing
      for step in create measure; do
        rm -f /dev/shm/*
        log=$folder.$step.log
        if ! timeout 120 /usr/lib/ardour7/luasession "$here/ardour-latency-timeline.lua" \
             "$step" "$folder" "$buffer" "$timing" </dev/null >"$log" 2>&1 ||
           grep -q "^result error" "$log"; then
          grep "^result " "$log" >&2 || tail -20 "$log" >&2
          echo "ardour failed: $step $buffer $timing" >&2
          exit 1
        fi
        [[ $step == create ]] || grep "^result " "$log" | sed "s/^result /buffer $buffer, $timing: /"
      done
    done
  done
' timeline "$work" "$here" "$buffers" "$timings"
