#!/bin/bash
# Renders the same passage many times with pulsetide-render under load, with a second process
# holding the registry lock again and again, and checks that every run gives the same audio.
#
#   tools/render-repeat.sh [--runs N] [--load N] [--build DIR] [-- RENDER OPTIONS...]
#
# --runs N     renders (default 100)
# --load N     busy loops kept running meanwhile (default 2, one per core here)
# --build DIR  the build folder holding tools/render/pulsetide-render and
#              tools/stress/pulsetide-contend (default build/release)
# Options after -- go to every render (e.g. --block-size 4096 --timing aligned).
# Exit status 0 when all runs are identical, 1 when some differ, 2 for a bad command line.
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
runs=100
load=2
build="$here/build/release"
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --load) load=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --) shift; break ;;
    -h|--help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "render-repeat: unknown option $1" >&2; exit 2 ;;
  esac
done
render="$build/tools/render/pulsetide-render"
contend="$build/tools/stress/pulsetide-contend"
for tool in "$render" "$contend"; do
  [ -x "$tool" ] || { echo "render-repeat: $tool is not built" >&2; exit 2; }
done

out=$(mktemp -d /tmp/pulsetide-repeat.XXXXXX)
loaders=()
contender=""
cleanup() {
  for pid in "${loaders[@]}"; do kill "$pid" 2>/dev/null; done
  [ -n "$contender" ] && kill "$contender" 2>/dev/null
  rm -rf "$out"
}
trap cleanup EXIT
for ((i = 0; i < load; i++)); do
  (while :; do :; done) &
  loaders+=($!)
done

# The hash of a WAV file's sample data (its header holds a time stamp of the write).
audio_sum() {
  python3 -c '
import hashlib, struct, sys
b = open(sys.argv[1], "rb").read()
at = 12
while at + 8 <= len(b):
    tag, size = b[at:at + 4], struct.unpack("<I", b[at + 4:at + 8])[0]
    if tag == b"data":
        print(hashlib.md5(b[at + 8:at + 8 + size]).hexdigest())
        break
    at += 8 + size + (size & 1)
' "$1"
}

start=$(date +%s)
reference=""
differ=0
failed=0
for ((i = 1; i <= runs; i++)); do
  name="pt_repeat_$$_$i"
  "$contend" "$name" 60 "$i" > /dev/null &
  contender=$!
  if ! "$render" --quiet --registry "$name" --out-wav "$out/run.wav" --out-png "$out/run.png" "$@"; then
    failed=$((failed + 1))
  fi
  kill "$contender" 2>/dev/null
  wait "$contender" 2>/dev/null
  contender=""
  rm -f "/dev/shm/$name"
  sum=$(audio_sum "$out/run.wav")
  if [ -z "$reference" ]; then
    reference=$sum
  elif [ "$sum" != "$reference" ]; then
    differ=$((differ + 1))
    echo "run $i differs from run 1"
  fi
done
echo "render-repeat: $runs runs ($*), $differ differing from the first, $failed failed, $(( $(date +%s) - start )) s"
[ "$differ" -eq 0 ] && [ "$failed" -eq 0 ]
