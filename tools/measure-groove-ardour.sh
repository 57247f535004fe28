#!/usr/bin/env bash
# How faithfully a Receiver's gain follows the Sender's hits in a real host: Debian ardour's
# headless Lua session (ardour7-lua) with the built Pulsetide.vst3 on two tracks, rolling on
# the dummy audio backend in real time, at each buffer size and with the Receiver's track above
# and below the Sender's (with one DSP thread, ardour processes the tracks in their order).
#
# The Sender's track plays drum hits of random strengths at random times inside ardour (a Lua
# DSP script: headless ardour cannot import audio files), the Receiver's track a constant
# level, and a second instance of that script after the Receiver records its output frame by
# frame, so that its gain is read exactly. Reports, as tools/measure-groove.py does for
# pulsetide-render: the correlation between a hit's strength and the Receiver's peak gain after
# it, and the delay from the hit's onset to that peak (median, standard deviation, spread).
# A measurement, not a test: nothing in it is timed, and it takes about `seconds` + 15 s per
# row.
#
# Everything runs in a mount namespace with a /dev/shm of its own (the instances never meet
# the machine's registry; this needs root) and with a home of its own for ardour's
# configuration and caches.
#
# Usage: tools/measure-groove-ardour.sh [options]
#   --bundle DIR        the Pulsetide.vst3 bundle (build/release/Pulsetide.vst3)
#   --buffers LIST      ardour's buffer sizes, comma-separated (256,1024)
#   --orders LIST       receiver-above, receiver-below or both (both)
#   --seconds S         how long each session rolls, 1 to 60 (30)
#   --seed N            random seed of the hits (12)
#   --sensitivity X     the Receiver's sensitivity (0.5)
#   --threads N         ardour's DSP threads: a count, or a negative number for all cores but
#                       that many (ardour's default, -1); with more than one, ardour may
#                       process the two tracks at once, in either order from cycle to cycle
#   --keep DIR          keep the sessions and recordings in DIR
#   --rows              print every hit's figures too
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
bundle=$root/build/release/Pulsetide.vst3
buffers=256,1024
orders=receiver-above,receiver-below
seconds=30
seed=12
sensitivity=0.5
threads=
keep=
rows=
while [[ $# -gt 0 ]]; do
  case $1 in
    --bundle) bundle=$2; shift 2 ;;
    --buffers) buffers=$2; shift 2 ;;
    --orders) orders=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --sensitivity) sensitivity=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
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
check --seconds "$seconds" '[0-9]|[1-5][0-9]|60'
check --seed "$seed" '[0-9]{1,6}'
check --sensitivity "$sensitivity" '0(\.[0-9]+)?|1(\.0*)?'
[[ -z $threads ]] || check --threads "$threads" '-?[0-9]{1,3}'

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
mkdir -p "$home/.vst3" "$home/.config/ardour7/scripts"
cp -r "$bundle" "$home/.vst3/Pulsetide.vst3"
# ardour trusts a cache entry only when it is strictly newer than the module, in whole seconds.
find "$home/.vst3" -exec touch -d '2020-01-01 00:00:00' {} +
cp "$here/measure-groove-ardour-dsp.lua" "$home/.config/ardour7/scripts/"

unshare -m bash -c '
  set -eu
  mount -t tmpfs -o size=8m tmpfs /dev/shm
  work=$1 here=$2 buffers=$3 orders=$4 seconds=$5 seed=$6 sensitivity=$7 threads=$8
  export HOME=$work/ardour-home XDG_CONFIG_HOME=$work/ardour-home/.config \
         XDG_CACHE_HOME=$work/ardour-home/.cache
  export LD_LIBRARY_PATH=/usr/lib/ardour7 ARDOUR_DATA_PATH=/usr/share/ardour7 \
         ARDOUR_CONFIG_PATH=/etc/ardour7 ARDOUR_DLL_PATH=/usr/lib/ardour7
  # ardour learns of VST3 plug-ins from its scanner cache, which its own scanner writes.
  /usr/lib/ardour7/ardour-vst3-scanner -f "$HOME/.vst3/Pulsetide.vst3" >/dev/null 2>&1
  run() {  # run <log> <args>...: one headless session; its log is kept, its result lines shown
    local log=$1
    shift
    if ! timeout $((3 * seconds + 120)) /usr/lib/ardour7/luasession \
        "$here/measure-groove-ardour.lua" "$@" </dev/null >"$log" 2>&1 ||
       ! grep -q "^result \(created\|measured\)" "$log"; then
      grep "^result " "$log" >&2 || tail -20 "$log" >&2
      echo "ardour failed: $*" >&2
      exit 1
    fi
  }
  for buffer in ${buffers//,/ }; do
    for order in ${orders//,/ }; do
      tag=$buffer-$order
      echo "rolling: buffer $buffer, $order" >&2
      rm -rf "$work/$tag"
      run "$work/$tag.create.log" create "$work/$tag" "$buffer" "$order" "$seed" \
        "$sensitivity" $threads
      run "$work/$tag.measure.log" measure "$work/$tag" "$buffer" "$seconds" "$work/$tag" \
        $threads
      # The slots of this session are gone before the next one joins.
      rm -f /dev/shm/*
    done
  done
' measure "$work" "$here" "$buffers" "$orders" "$seconds" "$seed" "$sensitivity" "$threads"

python3 - "$here/measure-groove.py" "$work" "$buffers" "$orders" "$rows" "$sensitivity" <<'EOF'
import array
import importlib.util
import os
import sys

script, work, buffers, orders, rows, sensitivity = sys.argv[1:]
spec = importlib.util.spec_from_file_location("measure_groove", script)
mg = importlib.util.module_from_spec(spec)
spec.loader.exec_module(mg)


def read_info(path):
    with open(path) as f:
        return dict(line.split(" ", 1) for line in f.read().splitlines() if " " in line)


def analyse(prefix):
    """Peak gain after each hit and its delay from the onset, as measure-groove.py finds them."""
    info = read_info(prefix + ".info")
    rate, level = int(info["rate"]), float(info["level"])
    with open(prefix + ".hits") as f:
        hits = [(int(a), float(b)) for a, b in (line.split() for line in f if line.strip())]
    out = array.array("f")
    with open(prefix + ".gain", "rb") as f:
        out.frombytes(f.read())
    if sys.byteorder != "little":
        out.byteswap()
    gain = [v / level for v in out]
    before = int(mg.WINDOW_BEFORE * rate)
    result = []
    for k in range(mg.SETTLE_HITS, len(hits)):
        onset, amp = hits[k]
        start = onset - before
        end = hits[k + 1][0] - before if k + 1 < len(hits) else onset + int(0.25 * rate)
        if end > len(gain):
            break
        peak_at = max(range(start, end), key=gain.__getitem__)
        result.append((amp, gain[peak_at], (peak_at - onset) / rate * 1000.0))
    return info, result


first = True
for buffer in buffers.split(","):
    for order in orders.split(","):
        info, result = analyse(f"{work}/{buffer}-{order}")
        s = mg.summarise(result)
        if first:
            print(f"Receiver sensitivity {sensitivity}; first {mg.SETTLE_HITS} hits left out; "
                  f"ardour's processor usage {info['processor_usage']} on {os.cpu_count()} cores")
            print()
            print("| buffer | order          | hits |   r    | delay median | sd     | "
                  "min .. max        | spread  | peak gain    |")
            print("|-------:|----------------|-----:|-------:|-------------:|-------:|"
                  "-------------------|--------:|--------------|")
            first = False
        print(f"| {buffer:>6} | {order:14} | {s['hits']:4} | {s['r']:6.3f} | "
              f"{s['median']:9.2f} ms | {s['sd']:6.2f} | "
              f"{s['min']:6.2f} .. {s['max']:6.2f} | {s['spread']:7.2f} | "
              f"{s['peak_lo']:.2f}..{s['peak_hi']:.2f}x |")
        if info["probe_discontinuities"] != "0" or info["hits_discontinuities"] != "0":
            print(f"    warning: the transport did not run on steadily ({info})")
        if rows:
            for amp, peak, delay in result:
                print(f"    amplitude {amp:.3f}  peak {peak:.3f}x  delay {delay:+.2f} ms")
print()
print("r: correlation between hit strength and peak gain; delay: onset to peak gain, in ms.")
EOF
if [[ -n $keep ]]; then echo "Sessions, logs and recordings kept in $work"; fi
