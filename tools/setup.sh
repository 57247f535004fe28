#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running Pulsetide need.
# Quiet, and only what is missing. Safe to run again.
# Usage: tools/setup.sh [--with-hosts] [--with-windows] [--with-packaging]
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libboost-dev libgtest-dev libgmock-dev libbenchmark-dev
  libsndfile1-dev libcairo2-dev libfontconfig-dev fonts-liberation
  clang-14 libclang-rt-14-dev clang-format
  xvfb xauth libx11-dev libxres-dev libxtst-dev libgl-dev libgl1-mesa-dri libglx-mesa0
  python3  # the groove measuring scripts (standard library only)
)
for option in "$@"; do
  case "$option" in
    --with-hosts)
      # Real hosts whose plug-in scanners check the built modules.
      packages+=(qtractor ardour)
      ;;
    --with-windows)
      # The Windows cross build (MinGW-w64, posix threads), GoogleTest's sources to build for
      # it, and Wine to run its tests.
      packages+=(g++-mingw-w64-x86-64-posix googletest wine wine64)
      ;;
    --with-packaging)
      # tools/package.sh: the Windows installer (NSIS), Debian package tools and lintian.
      packages+=(nsis dpkg-dev lintian)
      ;;
    *)
      echo "setup: unknown option $option" >&2
      exit 2
      ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done
if ((${#missing[@]} == 0)); then
  exit 0
fi

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then
  sudo_cmd=(sudo)
fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
if ! "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/tmp/pulsetide-setup.log 2>&1; then
  "${sudo_cmd[@]}" apt-get update -qq >>/tmp/pulsetide-setup.log 2>&1
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >>/tmp/pulsetide-setup.log 2>&1 ||
    { tail -n 30 /tmp/pulsetide-setup.log; exit 1; }
fi
