#!/usr/bin/env bash
# Installs each package of out/packages/ (tools/package.sh) the way a user does, checks that
# hosts find and load the installed modules, and removes it again:
#   windows  the installer, silently, in a fresh Wine prefix of its own: the modules land in
#            %COMMONPROGRAMFILES%\CLAP and \VST3, the Windows pulsetide-render (our CLAP and VST3
#            test host) loads them from there, the uninstaller leaves no file of ours and no
#            uninstall entry; then an install with only VST3 chosen installs only VST3
#   deb      dpkg -i on this machine; ardour's VST3 scanner and qtractor's CLAP scanner find the
#            modules in /usr/lib/vst3 and /usr/lib/clap; /usr/bin/pulsetide-render renders the
#            demo; dpkg -r removes every file. The package is never left installed.
#   tarball  unpacked into a temporary home, copied as its INSTALL says, found by both scanners,
#            removed as INSTALL says
# Every program that loads a module runs in a mount namespace with its own /dev/shm and its own
# HOME, so no instance joins this machine's registry. Needs root, tools/setup.sh --with-hosts
# --with-windows, and the packages.
# Usage: tools/test-packages.sh [windows] [deb] [tarball]      (all three by default)
# PT_PACKAGES_WINEPREFIX names the Wine prefix to create (default: a new folder under /tmp); it
# must not exist yet, and is removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
start=$SECONDS

parts=("$@")
((${#parts[@]})) || parts=(windows deb tarball)
for part in "${parts[@]}"; do
  [[ $part == windows || $part == deb || $part == tarball ]] ||
    { echo "usage: $0 [windows] [deb] [tarball]" >&2; exit 2; }
done
[[ $(id -u) -eq 0 ]] || { echo "test-packages: needs root (dpkg, mount namespaces)" >&2; exit 2; }

version=$(sed -n 's/^inline constexpr const char\* kVersionString = "\([0-9.]*\)";$/\1/p' \
  core/PulsetideConfig.h)
[[ -n $version ]] || { echo "test-packages: no version in core/PulsetideConfig.h" >&2; exit 2; }
out=$root/out/packages

tmp=$(mktemp -d /tmp/pulsetide-test-packages.XXXXXX)
cleanups=()
cleanup() {
  local i
  for ((i = ${#cleanups[@]} - 1; i >= 0; i--)); do eval "${cleanups[i]}" || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP  # the clean-up (the package removed again) runs on these too

failures=0
passes=0
ok() {
  echo "  ok: $*"
  passes=$((passes + 1))
}
bad() {
  echo "  FAIL: $*"
  failures=$((failures + 1))
}
# check DESCRIPTION COMMAND...: runs the command, reports ok or FAIL.
check() {
  local what=$1
  shift
  if "$@"; then ok "$what"; else bad "$what"; fi
}

# isolated HOME COMMAND...: runs the command with its own /dev/shm and HOME.
isolated() {
  local home=$1
  shift
  unshare -m env HOME="$home" XDG_CACHE_HOME="$home/.cache" XDG_CONFIG_HOME="$home/.config" \
    bash -c 'mount -t tmpfs -o size=16m tmpfs /dev/shm && exec "$@"' isolated "$@"
}

# ardour's VST3 scanner on a bundle: exits 0 even when it fails, so its output decides. The
# plug-in must describe itself with the package's version.
scan_vst3() {
  local bundle=$1 home=$2 text
  text=$(isolated "$home" env LD_LIBRARY_PATH=/usr/lib/ardour7 \
    /usr/lib/ardour7/ardour-vst3-scanner -f -v "$bundle" 2>&1) || true
  if grep -q 'Found Plugin: Pulsetide' <<<"$text" && ! grep -q '\[ERROR\]' <<<"$text" &&
    grep -q "<VST3Info .*name=\"Pulsetide\" vendor=\"Velloran\" .*version=\"$version\"" <<<"$text"; then
    return 0
  fi
  echo "$text" | tail -n 20
  return 1
}

# qtractor's CLAP scanner on a module file: prints CLAP|name|in:out|midi|params|flags|file|...
scan_clap() {
  local file=$1 home=$2 text
  text=$(printf 'CLAP:%s\n' "$file" | isolated "$home" \
    /usr/lib/x86_64-linux-gnu/qtractor/qtractor_plugin_scan 2>&1) || true
  if grep -q "^CLAP|Pulsetide|2:2|.*|$file|" <<<"$text"; then return 0; fi
  echo "$text" | tail -n 20
  return 1
}

# render_demo HOME PROGRAM ARGS...: renders the built-in demo; the Receiver must follow the Sender.
render_demo() {
  local home=$1
  shift
  local dir text
  dir=$(mktemp -d "$tmp/render.XXXXXX")
  text=$(cd "$dir" && isolated "$home" "$@" --out-wav demo.wav --out-png demo.png 2>&1) ||
    { echo "$text"; return 1; }
  # 8 s of stereo 32-bit float at 48 kHz.
  if grep -q 'followed Sender' <<<"$text" && (($(stat -c %s "$dir/demo.wav") > 8 * 48000 * 8)) &&
    ! grep -qi 'warning' <<<"$text"; then
    return 0
  fi
  echo "$text"
  return 1
}

# ---------------------------------------------------------------------------------------------
test_deb() {
  local deb=$out/pulsetide_${version}_amd64.deb
  echo "== Debian package: $deb"
  [[ -f $deb ]] || { bad "no $deb (run tools/package.sh)"; return; }
  if dpkg-query -W -f='${Status}' pulsetide 2>/dev/null | grep -q ' installed$'; then
    bad "pulsetide is installed on this machine already (dpkg -r pulsetide first)"
    return
  fi
  local files f
  mapfile -t files < <(dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -n 's|^\./|/|p' | grep -v '/$')
  for f in "${files[@]}"; do
    if [[ -e $f ]]; then
      bad "$f exists already and would be overwritten and then removed: left alone"
      return
    fi
  done
  local dirs_before
  dirs_before=$(ls -d /usr/lib/clap /usr/lib/vst3 2>/dev/null || true)
  local home=$tmp/deb-home
  mkdir -p "$home"

  # Installed for as short a time as possible: other work on this machine must not find it.
  cleanups+=("dpkg-query -W -f='\${Status}' pulsetide 2>/dev/null | grep -q ' installed\$' && dpkg -r pulsetide >/dev/null")
  local t0=$SECONDS
  if ! dpkg -i "$deb" >"$tmp/dpkg-i.log" 2>&1; then
    # Missing dependencies: apt installs them from Debian and finishes the configuration.
    DEBIAN_FRONTEND=noninteractive apt-get install -f -y -qq >>"$tmp/dpkg-i.log" 2>&1 || true
  fi
  if ! dpkg-query -W -f='${Status}' pulsetide 2>/dev/null | grep -q '^install ok installed$'; then
    cat "$tmp/dpkg-i.log"
    bad "dpkg -i $deb"
    return
  fi
  ok "dpkg -i: installed, dependencies satisfied ($(dpkg-query -W -f='${Depends}' pulsetide))"
  check "files in /usr/lib/clap, /usr/lib/vst3, /usr/bin, manual pages" test -f /usr/lib/clap/Pulsetide.clap -a \
    -f /usr/lib/vst3/Pulsetide.vst3/Contents/x86_64-linux/Pulsetide.so -a -x /usr/bin/pulsetide-render -a \
    -x /usr/bin/pulsetide-inspect -a -f /usr/share/man/man1/pulsetide-render.1.gz -a \
    -f /usr/share/man/man1/pulsetide-inspect.1.gz
  check "ardour's VST3 scanner finds /usr/lib/vst3/Pulsetide.vst3 (Velloran, $version)" scan_vst3 /usr/lib/vst3/Pulsetide.vst3 "$home"
  check "qtractor's CLAP scanner finds /usr/lib/clap/Pulsetide.clap" scan_clap /usr/lib/clap/Pulsetide.clap "$home"
  check "/usr/bin/pulsetide-render renders the demo (CLAP module from /usr/lib/clap)" \
    render_demo "$home" /usr/bin/pulsetide-render
  check "/usr/bin/pulsetide-render --format vst3 renders the demo (bundle from /usr/lib/vst3)" \
    render_demo "$home" /usr/bin/pulsetide-render --format vst3
  if command -v man >/dev/null; then
    check "man finds pulsetide-inspect(1)" bash -c 'man -w pulsetide-inspect | grep -q ^/usr/share/man/'
  fi

  dpkg -r pulsetide >"$tmp/dpkg-r.log" 2>&1 || { cat "$tmp/dpkg-r.log"; bad "dpkg -r pulsetide"; }
  echo "  (installed for $((SECONDS - t0)) s)"
  local left=()
  for f in "${files[@]}"; do [[ -e $f ]] && left+=("$f"); done
  check "dpkg -r removed every file of the package (${#files[@]})" test ${#left[@]} -eq 0
  ((${#left[@]} == 0)) || printf '    left: %s\n' "${left[@]}"
  check "dpkg -r left /usr/lib/clap and /usr/lib/vst3 as they were" \
    test "$(ls -d /usr/lib/clap /usr/lib/vst3 2>/dev/null || true)" = "$dirs_before"
  check "the package is not installed" \
    bash -c "! dpkg-query -W -f='\${Status}' pulsetide 2>/dev/null | grep -q ' installed\$'"
}

# ---------------------------------------------------------------------------------------------
test_tarball() {
  local tarball=$out/pulsetide-$version-linux-x86_64.tar.gz
  echo "== tarball: $tarball"
  [[ -f $tarball ]] || { bad "no $tarball (run tools/package.sh)"; return; }
  local home=$tmp/tar-home dir=$tmp/tar/pulsetide-$version-linux-x86_64
  mkdir -p "$home" "$tmp/tar"
  tar -xzf "$tarball" -C "$tmp/tar"
  check "unpacked: INSTALL, LICENSE, modules, programs" test -f "$dir/INSTALL" -a -f "$dir/LICENSE" -a \
    -f "$dir/lib/clap/Pulsetide.clap" -a -d "$dir/lib/vst3/Pulsetide.vst3" -a -x "$dir/bin/pulsetide-render"
  # The commands of one paragraph of INSTALL: the indented lines after its heading.
  install_commands() {
    awk -v heading="$1" 'index($0, heading) == 1 {on = 1; next}
      on && /^    / {sub(/^    /, ""); print; seen = 1; next}
      on && seen && NF {exit}' "$dir/INSTALL"
  }
  local for_you removal
  for_you=$(install_commands "Just for you")
  removal=$(install_commands "To remove Pulsetide")
  [[ -n $for_you && -n $removal ]] || { bad "INSTALL has no commands to install or remove"; return; }
  check "the commands of INSTALL (just for you) run" \
    bash -c 'cd "$1" && HOME="$2" bash -euc "$3"' copy "$dir" "$home" "$for_you"
  check "~/.clap/Pulsetide.clap, ~/.vst3/Pulsetide.vst3, ~/.local/bin/pulsetide-render" \
    test -f "$home/.clap/Pulsetide.clap" -a -f "$home/.vst3/Pulsetide.vst3/Contents/x86_64-linux/Pulsetide.so" -a \
    -x "$home/.local/bin/pulsetide-render"
  check "ardour's VST3 scanner finds ~/.vst3/Pulsetide.vst3 (Velloran, $version)" scan_vst3 "$home/.vst3/Pulsetide.vst3" "$home"
  check "qtractor's CLAP scanner finds ~/.clap/Pulsetide.clap" scan_clap "$home/.clap/Pulsetide.clap" "$home"
  check "~/.local/bin/pulsetide-render renders the demo (module from ~/.clap)" \
    render_demo "$home" "$home/.local/bin/pulsetide-render"
  check "the removal commands of INSTALL run" bash -c 'cd "$1" && HOME="$2" bash -euc "$3"' remove "$dir" "$home" "$removal"
  check "nothing of Pulsetide left in the home folder" \
    test -z "$(find "$home/.clap" "$home/.vst3" "$home/.local/bin" -mindepth 1 2>/dev/null)"
}

# ---------------------------------------------------------------------------------------------
test_windows() {
  local setup=$out/Pulsetide-$version-win64-setup.exe
  echo "== Windows installer: $setup"
  [[ -f $setup ]] || { bad "no $setup (run tools/package.sh)"; return; }
  local render=$root/build/windows/tools/render/pulsetide-render.exe
  if [[ ! -f $render ]]; then
    cmake --preset windows >/dev/null
    cmake --build --preset windows -j"$(nproc)" --target pulsetide-render >/dev/null
  fi
  local prefix=${PT_PACKAGES_WINEPREFIX:-$tmp/wine}
  if [[ -e $prefix ]]; then
    bad "the Wine prefix $prefix exists already: a fresh one is needed"
    return
  fi
  export WINEPREFIX=$prefix PT_WINEPREFIX=$prefix WINEDEBUG=-all WINEARCH=win64
  local t0=$SECONDS
  cleanups+=("PT_WINEPREFIX='$prefix' bash '$root/tools/wine-prefix.sh' stop; rm -rf '$prefix'")
  bash tools/wine-prefix.sh start
  echo "  (fresh Wine prefix in $((SECONDS - t0)) s)"
  local c=$prefix/drive_c
  local common="$c/Program Files/Common Files" key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Pulsetide'
  local staged=$root/build/packages/windows/Common\ Files
  # Every file and folder of the Windows drive except Wine's own and temporary ones.
  listing() { (cd "$c" && find . -path ./windows -prune -o -path './users/*/Temp' -prune -o \
    -path ./ProgramData/boost_interprocess -prune -o -print | LC_ALL=C sort); }
  local before
  before=$(listing)

  # uninstall: runs the uninstaller the way the list of installed programs does, silently, and
  # waits until the copy of itself that it runs from the temporary folder has finished.
  uninstall() {
    local command exe i
    command=$(wine reg query "$key" /v UninstallString 2>/dev/null | tr -d '\r' |
      sed -n 's/^ *UninstallString *REG_SZ *//p')
    exe=${command//\"/}
    [[ -n $exe ]] || { echo "no UninstallString"; return 1; }
    wine "$exe" /S || return 1
    for ((i = 0; i < 120; i++)); do
      if ! wine reg query "$key" >/dev/null 2>&1 && [[ ! -e "$c/Program Files/Pulsetide" ]]; then
        sleep 1  # the uninstaller's process ends just after its last step
        return 0
      fi
      sleep 0.5
    done
    echo "the uninstaller did not finish within 60 s"
    return 1
  }
  nothing_left() {
    local after
    after=$(listing)
    if [[ $after == "$before" ]]; then return 0; fi
    diff <(echo "$before") <(echo "$after") | sed 's/^/    /' | head -n 20
    return 1
  }
  windows_render() {
    local format=$1 module=$2 dir text segment=pt_pkgtest_$$
    dir=$(mktemp -d "$tmp/winrender.XXXXXX")
    text=$(cd "$dir" && wine "$render" --format "$format" --module "$module" --registry "$segment" \
      --out-wav demo.wav 2>&1) || { echo "$text"; return 1; }
    rm -f "$c"/ProgramData/boost_interprocess/*/"$segment"
    if grep -q 'followed Sender' <<<"$text" && (($(stat -c %s "$dir/demo.wav") > 8 * 48000 * 8)); then
      return 0
    fi
    echo "$text"
    return 1
  }
  value() { wine reg query "$key" /v "$1" 2>/dev/null | tr -d '\r' | sed -n "s/^ *$1 *REG_[A-Z_]* *//p"; }

  echo "-- both formats"
  check "the installer runs silently (/S)" wine "$setup" /S
  check "Pulsetide.clap in %COMMONPROGRAMFILES%\\CLAP, as built" \
    cmp "$common/CLAP/Pulsetide.clap" "$staged/CLAP/Pulsetide.clap"
  check "Pulsetide.vst3 in %COMMONPROGRAMFILES%\\VST3, as built" \
    diff -r "$common/VST3/Pulsetide.vst3" "$staged/VST3/Pulsetide.vst3"
  check "in the list of installed programs" bash -c 'wine uninstaller --list 2>/dev/null | grep -q "|||Pulsetide"'
  check "uninstall entry: name, version $version, publisher" \
    test "$(value DisplayName)|$(value DisplayVersion)|$(value Publisher)" = "Pulsetide|$version|Velloran"
  check "the Windows pulsetide-render loads the installed Pulsetide.clap and renders the demo" \
    windows_render clap 'C:\Program Files\Common Files\CLAP\Pulsetide.clap'
  check "the Windows pulsetide-render loads the installed Pulsetide.vst3 and renders the demo" \
    windows_render vst3 'C:\Program Files\Common Files\VST3\Pulsetide.vst3'
  check "the uninstaller runs silently" uninstall
  check "no uninstall entry left" bash -c "! wine reg query '$key' >/dev/null 2>&1"
  check "no file or folder of ours left (drive C as before the install)" nothing_left

  echo "-- VST3 only (/NOCLAP)"
  check "the installer runs silently (/S /NOCLAP)" wine "$setup" /S /NOCLAP
  check "Pulsetide.vst3 installed" test -f "$common/VST3/Pulsetide.vst3/Contents/x86_64-win/Pulsetide.vst3"
  check "no CLAP folder and no Pulsetide.clap" test ! -e "$common/CLAP"
  check "the uninstaller runs silently" uninstall
  check "no uninstall entry left" bash -c "! wine reg query '$key' >/dev/null 2>&1"
  check "no file or folder of ours left" nothing_left

  echo "-- nothing chosen (/NOCLAP /NOVST3)"
  local rc=0
  wine "$setup" /S /NOCLAP /NOVST3 || rc=$?
  check "the silent install fails (exit status $rc) and installs nothing" \
    bash -c "[[ $rc -ne 0 ]] && ! wine reg query '$key' >/dev/null 2>&1"
  check "drive C as before" nothing_left
  echo "-- another plug-in in the CLAP folder already"
  mkdir -p "$common/CLAP"
  echo "another vendor's plug-in" >"$common/CLAP/Other.clap"
  before=$(listing)
  check "the installer runs silently (/S)" wine "$setup" /S
  check "the uninstaller runs silently" uninstall
  check "the CLAP folder and the other plug-in are left, everything of ours is gone" nothing_left
  rm -rf "$common/CLAP"
  # NSIS runs the uninstaller from a copy in the temporary folder, which it marks to be deleted
  # at the next restart of Windows.
  local temp
  temp=$(cd "$c" && find users/*/Temp -path '*/~nsu*' 2>/dev/null | tr '\n' ' ')
  echo "  (the uninstaller's copy in the temporary folder: ${temp:-none})"
  wineboot -r >/dev/null 2>&1 || true
  check "a restart deletes the uninstaller's copy" \
    test -z "$(cd "$c" && find users/*/Temp -path '*/~nsu*' 2>/dev/null)"
  echo "  (Windows part: $((SECONDS - t0)) s)"
}

for part in "${parts[@]}"; do
  "test_$part"
done
echo "test-packages ($((SECONDS - start)) s):"
echo "$passes passed, $failures failed"
((failures == 0))
