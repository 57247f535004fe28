#!/usr/bin/env bash
# How faithfully a Receiver's gain follows the Sender's hits in a real host: Debian ardour's
# headless Lua session (ardour7-lua) with the built Pulsetide.vst3 on two tracks, rolling on
# the dummy audio backend in real time, at each buffer size and with the Receiver's track above
# and below the Sender's (with one DSP thread, ardour processes the tracks in their order).
#
# The Sender's track plays drum hits of random strengths at random times inside ardour (a Lua
# DSP script: headless ardour cannot import audio files), the Receiver's track a constant
# level, and a second instance of that script after the Receiver records its output frame by
# frame. Reports, as tools/measure-groove.py does for pulsetide-render: the correlation
# between a hit's strength and the Receiver's peak gain after it, and the delay from the hit's
# onset to that peak (median, standard deviation, spread). A measurement, not a test: nothing
# in it is timed, and it takes about `seconds` + 15 s per row, and about 10 s per export.
#
# The delay is measured where a listener hears it: the Drums track feeds only the master bus's
# left input and the Chord track only its right one, and a third instance of the DSP script on
# the master bus records both. With Timing "aligned" (set on both instances, as the guide says),
# each reports a latency of two blocks.
# ardour compensates a track's latency by reading the track's audio that much ahead (its
# playback latency), so that what the master bus gets at transport frame p sounds at p on every
# track: the gain recorded at p is the gain a listener hears on the chord at p. The DSP scripts
# that play the hits and the level are not read ahead: the Chord track's level is the same at
# every frame, so that does not matter there, and on the Drums track a Sender with latency
# (Timing "aligned") makes the hits sound that much after the frames the script played them at
# (where a recorded region would be read ahead and sound in time). The delay counts from where
# the hits sound, so it is the same either way. The table gives the Receiver's latency as ardour
# knows it once the session rolled, and where the drums reach the master bus against the frames
# the DSP script played them at (+0 when nothing moved them, + the latency with Aligned).
#
# With --exports N, each session is then exported N times (ardour's freewheeling export of the
# master bus over the rolled passage, each in a headless session of its own) and the exports
# are compared sample by sample with the recording made while rolling and with each other.
# Every export is checked first: ardour 7's headless export crashes or corrupts samples in
# about a quarter of runs, with or without the plug-in; an export that crashed, is unreadable,
# or whose drum channel differs from the recording is made again (at most 3 times) and listed.
#
# After each roll the engine stops and pulsetide-inspect reads the private registry: the
# Sender's writeCount (points ever published) against the frames it processed (counted by the
# DSP script before it) at 4000 points per second shows whether any batch was lost.
#
# Everything runs in a mount namespace with a /dev/shm of its own (the instances never meet
# the machine's registry; this needs root) and with a home of its own for ardour's
# configuration and caches.
#
# Usage: tools/measure-groove-ardour.sh [options]
#   --bundle DIR        the Pulsetide.vst3 bundle (build/release/Pulsetide.vst3)
#   --inspect FILE      pulsetide-inspect, for the points count ("none": no count; by default
#                       build/release/tools/inspect/pulsetide-inspect, when it is built)
#   --buffers LIST      ardour's buffer sizes, comma-separated (256,1024)
#   --orders LIST       receiver-above, receiver-below or both (both)
#   --timing LIST       the Timing of the Sender and the Receiver: live, aligned or both (live)
#   --seconds S         how long each session rolls, 1 to 60 (30)
#   --seed N            random seed of the hits (12)
#   --sensitivity X     the Receiver's sensitivity (0.5)
#   --threads LIST      ardour's DSP threads, comma-separated: a count, or a negative number for
#                       all cores but that many (ardour's default, -1); with more than one,
#                       ardour may process the two tracks at once, in either order from cycle
#                       to cycle
#   --exports N         export each session N times and compare, 0 to 9 (0)
#   --bypass FROM:S     the Sender's Bypass automated on from FROM s for S s (never); the hits
#                       within it get no lift, and count in the figures as they are
#   --keep DIR          keep the sessions, recordings and exports in DIR
#   --rows              print every hit's figures too
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
bundle=$root/build/release/Pulsetide.vst3
inspect=
buffers=256,1024
orders=receiver-above,receiver-below
timings=live
seconds=30
seed=12
sensitivity=0.5
threads=
exports=0
bypass=
keep=
rows=0
while [[ $# -gt 0 ]]; do
  case $1 in
    --bundle) bundle=$2; shift 2 ;;
    --inspect) inspect=$2; shift 2 ;;
    --buffers) buffers=$2; shift 2 ;;
    --orders) orders=$2; shift 2 ;;
    --timing) timings=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --sensitivity) sensitivity=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --exports) exports=$2; shift 2 ;;
    --bypass) bypass=$2; shift 2 ;;
    --keep) keep=$2; shift 2 ;;
    --rows) rows=1; shift ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done

check() {  # check <option> <value> <pattern>: the value matches the pattern, or the run ends
  [[ $2 =~ ^($3)$ ]] || { echo "bad value for $1: $2" >&2; exit 2; }
}
check --buffers "$buffers" '[0-9]+(,[0-9]+)*'
check --orders "$orders" '(receiver-above|receiver-below)(,receiver-above|,receiver-below)*'
check --timing "$timings" '(live|aligned)(,live|,aligned)*'
check --seconds "$seconds" '[0-9]|[1-5][0-9]|60'
check --seed "$seed" '[0-9]{1,6}'
check --sensitivity "$sensitivity" '0(\.[0-9]+)?|1(\.0*)?'
[[ -z $threads ]] || check --threads "$threads" '-?[0-9]{1,3}(,-?[0-9]{1,3})*'
check --exports "$exports" '[0-9]'
[[ -z $bypass ]] || check --bypass "$bypass" '[0-9]+(\.[0-9]+)?:[0-9]+(\.[0-9]+)?'
# The bypass in transport frames (the sessions run at 48 kHz), inside the rolled passage.
bypass_frames=none
if [[ -n $bypass ]]; then
  bypass_frames=$(awk -v b="$bypass" -v s="$seconds" 'BEGIN {
    split(b, p, ":"); from = int(p[1] * 48000); to = int((p[1] + p[2]) * 48000)
    if (p[2] <= 0 || to > s * 48000) exit 1
    print from ":" to }') ||
    { echo "the bypass must lie within the $seconds s rolled" >&2; exit 2; }
fi

luasession=/usr/lib/ardour7/luasession
scanner=/usr/lib/ardour7/ardour-vst3-scanner
for tool in "$luasession" "$scanner"; do
  if [[ ! -x $tool ]]; then
    echo "$tool is missing (tools/setup.sh --with-hosts installs ardour)" >&2
    exit 1
  fi
done
if [[ ! -f $bundle/Contents/x86_64-linux/Pulsetide.so ]]; then
  echo "no bundle at $bundle (cmake --build --preset release --target pt_vst3)" >&2
  exit 1
fi
if [[ -z $inspect ]]; then
  inspect=$root/build/release/tools/inspect/pulsetide-inspect
  if [[ ! -x $inspect ]]; then
    echo "no points count: pulsetide-inspect is not built (cmake --build --preset release" \
         "--target pulsetide-inspect)" >&2
    inspect=none
  fi
elif [[ $inspect != none && ! -x $inspect ]]; then
  echo "no pulsetide-inspect at $inspect (cmake --build --preset release" \
       "--target pulsetide-inspect, or --inspect none)" >&2
  exit 1
fi
if ! unshare -m true 2>/dev/null; then
  echo "cannot create a mount namespace (needs root): the instances must keep off the" \
       "machine's registry" >&2
  exit 1
fi
bundle=$(cd "$bundle" && pwd)

if [[ -n $keep ]]; then
  work=$keep
  mkdir -p "$work"
else
  work=$(mktemp -d /tmp/pt-measure-ardour.XXXXXX)
  trap 'rm -rf "$work"' EXIT
fi
work=$(cd "$work" && pwd)
home=$work/ardour-home
rm -rf "$home"
mkdir -p "$home/.vst3" "$home/.config/ardour7/scripts" "$home/.config/ardour7/export"
cp -r "$bundle" "$home/.vst3/Pulsetide.vst3"
# ardour trusts a cache entry only when it is strictly newer than the module, in whole seconds.
find "$home/.vst3" -exec touch -d '2020-01-01 00:00:00' {} +
cp "$here/measure-groove-ardour-dsp.lua" "$home/.config/ardour7/scripts/"
# The export preset that measure-groove-ardour.lua names: 32-bit float WAV at the session's
# rate, neither dithered nor normalized, named after the export's label. Its format is ardour's
# own 32-bit float one, with a name and id of ours and without the broadcast chunk.
float_format="/usr/share/ardour7/export/BWAV 32float Export.format"
if [[ ! -f $float_format ]]; then
  echo "$float_format is missing (tools/setup.sh --with-hosts installs ardour)" >&2
  exit 1
fi
sed -e 's/name="BWAV 32float Export" id="[^"]*"/name="Pulsetide measure" id="5e1b0c7d-3a9f-4c2e-8d64-7f0a2b9c1e35"/' \
  -e 's/extension="wav" name="BWF"/extension="wav" name="WAV"/' \
  -e 's/name="broadcast-info" value="true"/name="broadcast-info" value="false"/' \
  "$float_format" >"$home/.config/ardour7/export/pulsetide-measure.format"
grep -q 'id="5e1b0c7d-3a9f-4c2e-8d64-7f0a2b9c1e35"' "$home/.config/ardour7/export/pulsetide-measure.format" ||
  { echo "ardour's 32-bit float export format has changed" >&2; exit 1; }
cat >"$home/.config/ardour7/export/pulsetide-measure.preset" <<'PRESET'
<?xml version="1.0" encoding="UTF-8"?>
<ExportPreset id="0c6f2a4e-5b8d-4f3e-9a71-2d4c8e1b7a90" name="Pulsetide measure">
  <ExportFormat id="5e1b0c7d-3a9f-4c2e-8d64-7f0a2b9c1e35"/>
  <ExportFilename>
    <Folder relative="1" path="export"/>
    <Field name="label" enabled="1"/>
    <Field name="session" enabled="0"/>
    <Field name="snapshot" enabled="0"/>
    <Field name="timespan" enabled="0"/>
    <Field name="revision" enabled="0"/>
    <Field name="time" enabled="0" value="T_None"/>
    <Field name="date" enabled="0" value="D_None"/>
  </ExportFilename>
</ExportPreset>
PRESET

# One row per buffer, order, thread count and timing: <buffer>_<order>_<threads>_<timing>.
tags=()
for buffer in ${buffers//,/ }; do
  for order in ${orders//,/ }; do
    for thread in ${threads//,/ }; do
      for timing in ${timings//,/ }; do
        tags+=("${buffer}_${order}_${thread}_${timing}")
      done
    done
    if [[ -z $threads ]]; then
      for timing in ${timings//,/ }; do tags+=("${buffer}_${order}_default_${timing}"); done
    fi
  done
done

: >"$work/bad-exports"
unshare -m bash -c '
  set -eu
  mount -t tmpfs -o size=8m tmpfs /dev/shm
  work=$1 here=$2 seconds=$3 seed=$4 sensitivity=$5 exports=$6 bypass=$7 inspect=$8
  shift 8
  [[ $inspect != none ]] || inspect=true
  export HOME=$work/ardour-home XDG_CONFIG_HOME=$work/ardour-home/.config \
         XDG_CACHE_HOME=$work/ardour-home/.cache
  export LD_LIBRARY_PATH=/usr/lib/ardour7 ARDOUR_DATA_PATH=/usr/share/ardour7 \
         ARDOUR_CONFIG_PATH=/etc/ardour7 ARDOUR_DLL_PATH=/usr/lib/ardour7
  # ardour learns of VST3 plug-ins from its scanner cache, which its own scanner writes.
  /usr/lib/ardour7/ardour-vst3-scanner -f "$HOME/.vst3/Pulsetide.vst3" >/dev/null 2>&1
  session() {  # session <log> <args>...: one headless session, which must say it succeeded
    local log=$1
    shift
    # The slots of the last session are gone before the next one joins.
    rm -f /dev/shm/*
    timeout $((3 * seconds + 120)) /usr/lib/ardour7/luasession \
      "$here/measure-groove-ardour.lua" "$@" </dev/null >"$log" 2>&1 &&
      grep -q "^result \(created\|measured\|exported\)" "$log"
  }
  run() {  # run <log> <args>...: session, or the measurement ends
    if ! session "$@"; then
      grep "^result " "$1" >&2 || tail -20 "$1" >&2
      echo "ardour failed: ${*:2}" >&2
      exit 1
    fi
  }
  for tag in "$@"; do
    IFS=_ read -r buffer order thread timing <<<"$tag"
    [[ $thread != default ]] || thread=
    echo "rolling: buffer $buffer, $order, ${thread:-default} DSP threads, $timing" >&2
    rm -rf "${work:?}/$tag" "$work/$tag".export-*
    run "$work/$tag.create.log" create "$work/$tag" "$buffer" "$order" "$seed" \
      "$sensitivity" "$timing" "$bypass" $thread
    run "$work/$tag.measure.log" measure "$work/$tag" "$buffer" "$seconds" "$work/$tag" \
      "$inspect" $thread
    for ((k = 1; k <= exports; k++)); do
      out=$work/$tag.export-$k
      for ((attempt = 1; ; attempt++)); do
        echo "exporting: $tag, export $k" >&2
        rm -rf "$out.d" "$out.wav"
        mkdir -p "$out.d"
        verdict=
        if session "$out.log" export "$work/$tag" "$buffer" "$seconds" "$out.d" $thread; then
          wav=("$out.d"/*.wav)
          if [[ ${#wav[@]} -eq 1 && -f ${wav[0]} ]]; then
            mv "${wav[0]}" "$out.wav"
            verdict=$(python3 "$here/measure-groove-ardour.py" check-export "$work/$tag" \
                        "$out.wav" "$seconds") || true
          else
            verdict="bad: no export file"
          fi
        else
          verdict="bad: ardour failed (exit or no result line: $(tail -1 "$out.log"))"
        fi
        rm -rf "$out.d"
        [[ $verdict != good ]] || break
        echo "$tag export $k attempt $attempt: $verdict" | tee -a "$work/bad-exports" >&2
        rm -f "$out.wav"
        if ((attempt > 3)); then
          echo "$tag export $k: no good export in $attempt attempts" >&2
          break
        fi
      done
    done
  done
' measure "$work" "$here" "$seconds" "$seed" "$sensitivity" "$exports" "$bypass_frames" \
  "$inspect" "${tags[@]}"

python3 "$here/measure-groove-ardour.py" report "$work" "$rows" "$sensitivity" "${tags[@]}"
if [[ -s $work/bad-exports ]]; then
  echo
  echo "Exports made again ($(wc -l <"$work/bad-exports")):"
  cat "$work/bad-exports"
fi
if [[ -n $keep ]]; then echo "Sessions, logs, recordings and exports kept in $work"; fi
