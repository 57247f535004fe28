#!/usr/bin/env bash
# Runs the VST3 bundle in a real host: Debian ardour's headless Lua session, on its dummy audio
# backend. Two tracks, a Sender and a Receiver; the host sets their parameters, processes audio
# in real time, saves the session, and loads it again, restoring both instances from the state
# it saved. The registry, read with pulsetide-inspect, shows what the instances did.
# Usage: ArdourSession.sh <bundle> <pulsetide-inspect> <work-dir>
# Exit 77: skipped (no ardour, or no private mount namespace for the registry).
set -u
bundle=$1
inspect=$2
work=$3
here=$(cd "$(dirname "$0")" && pwd)
source "$here/ArdourPrelude.sh"
ardour_prelude "$bundle" /usr/lib/ardour7/luasession /usr/lib/ardour7/ardour-vst3-scanner
rm -rf "$work"
mkdir -p "$work/home/.vst3"
cp -r "$bundle" "$work/home/.vst3/"
# ardour trusts a cache entry only when it is strictly newer than the module, in whole seconds.
find "$work/home/.vst3" -exec touch -d '2020-01-01 00:00:00' {} +

# Everything below runs in a mount namespace with a /dev/shm of its own, so the instances never
# meet the machine's registry, and with a home of its own for ardour's configuration and cache.
out=$(unshare -m bash -c '
  set -u
  mount -t tmpfs -o size=8m tmpfs /dev/shm || exit 90
  work=$1 here=$2 inspect=$3
  export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_CACHE_HOME=$work/home/.cache
  export LD_LIBRARY_PATH=/usr/lib/ardour7 ARDOUR_DATA_PATH=/usr/share/ardour7 \
         ARDOUR_CONFIG_PATH=/etc/ardour7 ARDOUR_DLL_PATH=/usr/lib/ardour7
  # ardour learns of VST3 plug-ins from its scanner cache, which its own scanner writes.
  /usr/lib/ardour7/ardour-vst3-scanner -f "$HOME/.vst3/Pulsetide.vst3" >/dev/null 2>&1
  for step in create patch reload; do
    echo "result step $step"
    timeout 60 /usr/lib/ardour7/luasession "$here/ArdourSession.lua" "$step" "$work/session" \
      "$inspect" </dev/null 2>&1 || { echo "result error $step exited with $?"; exit 1; }
  done
' session "$work" "$here" "$inspect" 2>&1)
rc=$?
results=$(grep '^result ' <<<"$out")
if [[ $rc -eq 90 ]]; then
  echo "skipped: cannot mount a private /dev/shm"
  exit 77
fi
failures=0
check() {  # check <description> <condition status>
  if [[ $2 -eq 0 ]]; then echo "ok: $1"; else echo "FAIL: $1"; failures=$((failures + 1)); fi
}
if [[ $rc -ne 0 ]] || grep -q '^result error' <<<"$results"; then
  echo "$out"
  echo "FAIL: the session did not run through (exit $rc)"
  exit 1
fi
echo "$results"

# One slot of the registry's JSON, by the field that picks it; and one field of a slot.
slot() { grep -o '{"slot":[^}]*}' <<<"$1" | grep -F "$2" | head -1; }
field() { sed -n 's/.*"'"$2"'":\("[^"]*"\|[^,}]*\).*/\1/p' <<<"$1" | tr -d '"'; }

# The first session: the host's parameter changes reached the audio, and both instances joined.
kick=$(sed -n 's/^result peak Kick //p' <<<"$results")
pad=$(sed -n 's/^result peak Pad //p' <<<"$results")
awk -v k="$kick" -v p="$pad" 'BEGIN { exit !(k != "" && k > -0.01 && k < 0.01) }'
check "the Sender passes its input through (peak $kick dB)" $?
awk -v k="$kick" -v p="$pad" 'BEGIN { d = p - k; exit !(p != "" && d > -6.05 && d < -5.95) }'
check "the Receiver without a peer plays at its Mix gain of -6 dB (peak $pad dB)" $?
first=$(sed -n '/^result step create/,/^result step patch/p' <<<"$results" |
  sed -n 's/^result registry //p')
sender=$(slot "$first" '"roleText":"Sender"')
[[ $(field "$sender" active) == 1 && $(field "$sender" writeCount) -gt 1000 ]]
check "the Sender published its envelope while ardour rolled" $?
receiver=$(slot "$first" '"roleText":"Receiver"')
[[ $(field "$receiver" active) == 1 && $(field "$receiver" linkedId) == 0x0000000000000000 ]]
check "the Receiver joined, unlinked" $?

# The second session: ardour restored both instances from the state it saved, with the names
# given to them in the saved project, and the Receiver found its peer by name.
grep -q '^result patched' <<<"$results"
check "the saved session held both instances' state" $?
second=$(sed -n 's/^result registry //p' <<<"$results" | tail -1)
sender=$(slot "$second" '"displayName":"Kick Bus"')
receiver=$(slot "$second" '"roleText":"Receiver"')
[[ -n $sender && $(field "$sender" roleText) == Sender ]]
check "the Sender came back named \"Kick Bus\"" $?
[[ $receiver == *'"params":[0.5,5,80,-6]'* ]]
check "the Receiver came back with its parameters" $?
[[ -n $receiver && $(field "$receiver" linkedId) == "$(field "$sender" memberId)" ]]
check "the Receiver is linked to the Sender" $?
if [[ $failures -ne 0 ]]; then
  echo "$out"
  exit 1
fi
echo "PASS"
