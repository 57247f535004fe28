#!/usr/bin/env bash
# The editor in a real host's GUI: Debian ardour, under an X server of its own (Xvfb), on its
# dummy audio backend. ardour loads a session whose Pulsetide instance left its editor open, so
# the editor opens at start-up; ardour_gui_driver finds and screenshots it, closes the plug-in
# window like its close button, saves and quits. ardour must exit on its own with status 0, and
# no X error may reach its log.
# Usage: ArdourGui.sh <bundle> <ardour_gui_driver> <reference png> <work dir>
# Exit 77: skipped (no ardour or Xvfb, or no private mount namespace for the registry).
set -u
here=$(cd "$(dirname "$0")" && pwd)

# In the private mount namespace: the session, then an X server with ardour and the driver.
if [[ ${1:-} == --namespace ]]; then
  work=$2 driver=$3 reference=$4
  mount --make-rprivate / && mount -t tmpfs -o mode=1777 tmpfs /dev/shm || exit 90
  export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_CACHE_HOME=$work/home/.cache
  # The session, made headless; the scanner writes the cache that tells ardour of the plug-in.
  (
    export LD_LIBRARY_PATH=/usr/lib/ardour7 ARDOUR_DATA_PATH=/usr/share/ardour7 \
      ARDOUR_CONFIG_PATH=/etc/ardour7 ARDOUR_DLL_PATH=/usr/lib/ardour7
    /usr/lib/ardour7/ardour-vst3-scanner -f "$HOME/.vst3/Pulsetide.vst3" >/dev/null 2>&1
    timeout 120 /usr/lib/ardour7/luasession "$here/ArdourGuiSession.lua" "$work/session" \
      </dev/null >"$work/luasession.log" 2>&1
  )
  read -r route processor < <(sed -n 's/^result ids //p' "$work/luasession.log")
  if [[ -z ${processor:-} ]] || ! grep -q '^result saved' "$work/luasession.log"; then
    cat "$work/luasession.log"
    echo "FAIL: the headless session was not made"
    exit 1
  fi
  # The plug-in window left open, as ardour saves it when a session is closed with the window
  # shown: the GUI opens it, and with it the editor, when it loads the session.
  session=$work/session/pt.ardour
  window="<Window name=\"P-$route-$processor\" visible=\"1\" custom-ui=\"1\"/>"
  sed -i "s|</Session>|  <Extra>\n    <UI>\n      $window\n    </UI>\n  </Extra>\n</Session>|" "$session"
  grep -qF "$window" "$session" || { echo "FAIL: cannot mark the plug-in window open"; exit 1; }
  # -noreset: the server must not reset when the last of its clients leaves. -n: a display
  # number from a random start (servers in other namespaces share the abstract socket names).
  exec xvfb-run -a -n $((200 + RANDOM % 20000)) -s "-screen 0 1600x1000x24 -nolisten tcp -noreset" \
    bash "$0" --display "$work" "$driver" "$reference" "$session"
fi

# Under the X server: ardour, driven until it quits.
if [[ ${1:-} == --display ]]; then
  work=$2 driver=$3 reference=$4 session=$5
  /usr/bin/ardour "$session" >"$work/ardour.log" 2>&1 &
  ardour=$!
  "$driver" "$ardour" "$session" "$reference"
  driven=$?
  # The driver could not get as far as Ctrl+Q: no reason to wait.
  [[ $driven -eq 3 ]] && kill -TERM "$ardour"
  # ardour quits on its own after Ctrl+Q; it gets two minutes.
  for ((i = 0; i < 1200; ++i)); do
    kill -0 "$ardour" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$ardour" 2>/dev/null; then
    echo "FAIL: ardour did not quit"
    kill -KILL "$ardour"
  fi
  wait "$ardour"
  echo "ardour-exit $?"
  exit "$driven"
fi

bundle=$1
driver=$2
reference=$3
work=$4
source "$here/../vst3/ArdourPrelude.sh"
ardour_prelude "$bundle" /usr/bin/ardour /usr/lib/ardour7/luasession \
  /usr/lib/ardour7/ardour-vst3-scanner
if ! command -v xvfb-run >/dev/null || ! command -v Xvfb >/dev/null; then
  echo "skipped: xvfb-run is not installed (apt-get install xvfb xauth)"
  exit 77
fi
rm -rf "$work"
mkdir -p "$work/home/.vst3" "$work/home/.config/ardour7" "$work/home/.local/share"
cp -r "$bundle" "$work/home/.vst3/"
# ardour trusts a cache entry only when it is strictly newer than the module, in whole seconds.
find "$work/home/.vst3" -exec touch -d '2020-01-01 00:00:00' {} +
# An empty marker skips the new-user wizard. The configuration shows the dummy backend and starts
# the engine with the saved set-up below without asking. The GUI's own configuration destroys a
# plug-in's editor when its window closes (rather than hiding it), which is the path to test,
# and does not look for announcements online.
: >"$work/home/.config/ardour7/.a7"
cat >"$work/home/.config/ardour7/config" <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<Ardour>
  <Config>
    <Option name="hide-dummy-backend" value="0"/>
    <Option name="try-autostart-engine" value="1"/>
  </Config>
  <Extra>
    <AudioMIDISetup>
      <EngineStates>
        <State backend="None (Dummy)" driver="" device="Silence" input-device="" output-device=""
               sample-rate="48000" buffer-size="256" n-periods="2" input-latency="0"
               output-latency="0" input-channels="0" output-channels="0" active="1"
               use-buffered-io="0" midi-option="" lru="1"/>
      </EngineStates>
    </AudioMIDISetup>
  </Extra>
</Ardour>
EOF
cat >"$work/home/.config/ardour7/ui_config" <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<Ardour>
  <UI>
    <Option name="plugin-gui-behavior" value="PluginGUIDestroyAny"/>
    <Option name="check-announcements" value="0"/>
  </UI>
</Ardour>
EOF

# Everything below runs in a mount namespace with a /dev/shm of its own, so the instance never
# meets the machine's registry, with a home of its own for ardour's configuration and caches.
unshare -m bash "$0" --namespace "$work" "$driver" "$reference" | tee "$work/driver.log"
rc=${PIPESTATUS[0]}
if [[ $rc -eq 90 ]]; then
  echo "skipped: cannot mount a private /dev/shm"
  exit 77
fi

failures=0
[[ $rc -eq 0 ]] || failures=1
status=$(sed -n 's/^ardour-exit //p' "$work/driver.log")
if [[ $status == 0 ]]; then
  echo "ok: ardour quit with status 0"
elif [[ -n $status && $status -gt 128 ]]; then
  echo "FAIL: ardour died of signal $((status - 128))"
  failures=1
else
  echo "FAIL: ardour's exit status is ${status:-unknown}"
  failures=1
fi
# GDK reports an X error that reaches ardour's own handler, and then ends the process.
x_error='X Window System error|BadWindow|BadDrawable|BadMatch|BadAccess|BadValue|BadAlloc'
if [[ ! -f $work/ardour.log ]]; then
  failures=1
elif grep -Eq "$x_error" "$work/ardour.log"; then
  echo "FAIL: an X error reached ardour:"
  grep -E -B2 -A6 "$x_error" "$work/ardour.log"
  failures=1
else
  echo "ok: no X error reached ardour"
fi
if [[ $failures -ne 0 ]]; then
  echo "--- ardour's log (last 40 lines)"
  tail -n 40 "$work/ardour.log" 2>/dev/null
  exit 1
fi
echo "PASS"
