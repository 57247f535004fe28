#!/usr/bin/env bash
# Builds the packages a user installs, into out/packages/, with the version in their names:
#   Pulsetide-<version>-win64-setup.exe      Windows installer (NSIS): the modules into
#                                            %COMMONPROGRAMFILES%\CLAP and \VST3, with an uninstaller
#   pulsetide_<version>_amd64.deb            Debian package: /usr/lib/clap, /usr/lib/vst3, /usr/bin
#   pulsetide-<version>-linux-x86_64.tar.gz  tarball for other distributions, with an INSTALL text
# It builds the shipped targets of the release and windows presets first (nothing to do when
# they are up to date), stages them through the project's install rules, and checks the Debian
# package with lintian (an error fails the script). tools/test-packages.sh installs each package.
# The version is the modules' own: kVersionString of core/PulsetideConfig.h, which the CLAP
# descriptor, the VST3 class info and (checked when compiling) the configuration record use.
# Usage: tools/package.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
start=$SECONDS

fail() {
  echo "package: $*" >&2
  exit 1
}

bash tools/setup.sh --with-windows --with-packaging

# ---- Builds ----
cmake --preset release >/dev/null
cmake --build --preset release -j"$(nproc)" --target pulsetide_clap pt_vst3 pulsetide-render \
  pulsetide-inspect
cmake --preset windows >/dev/null
cmake --build --preset windows -j"$(nproc)" --target pulsetide_clap pt_vst3

# ---- Version ----
version=$(sed -n 's/^inline constexpr const char\* kVersionString = "\([0-9.]*\)";$/\1/p' \
  core/PulsetideConfig.h)
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] ||
  fail "no version (kVersionString) found in core/PulsetideConfig.h"
# Each built module must describe itself with it (CLAP descriptor, VST3 class info): a module
# built before the version changed would not.
for module in build/release/formats/clap/Pulsetide.clap \
  build/release/Pulsetide.vst3/Contents/x86_64-linux/Pulsetide.so \
  build/windows/formats/clap/Pulsetide.clap \
  build/windows/Pulsetide.vst3/Contents/x86_64-win/Pulsetide.vst3; do
  strings -a -n 5 "$module" | grep -xF "$version" >/dev/null || fail "$module does not carry version $version"
done
echo "package: Pulsetide $version"

out=out/packages
stage=build/packages
rm -rf "$out" "$stage"
mkdir -p "$out" "$stage"
# Reproducible dates and archives: the time of the last commit.
epoch=$(git log -1 --format=%ct 2>/dev/null || date +%s)
export SOURCE_DATE_EPOCH=$epoch

# ---- Linux files, staged by the install rules under /usr ----
# Laid out as Debian's tools expect it: debian/control and the package's tree debian/pulsetide.
deb=$stage/debian/pulsetide
for component in clap vst3 tools; do
  # A prefix outside the home folder installs into <prefix>/lib/clap and <prefix>/lib/vst3.
  HOME=/nonexistent DESTDIR="$root/$deb" cmake --install build/release --prefix /usr \
    --component "$component" >/dev/null
done
[[ -f $deb/usr/lib/clap/Pulsetide.clap && -f $deb/usr/lib/vst3/Pulsetide.vst3/Contents/x86_64-linux/Pulsetide.so &&
  -x $deb/usr/bin/pulsetide-render && -x $deb/usr/bin/pulsetide-inspect ]] ||
  fail "the install rules did not stage the modules and tools under $deb/usr"
# Stripped as Debian's own packages are: programs keep their symbols for dynamic linking only.
strip --remove-section=.comment --remove-section=.note "$deb"/usr/bin/*
strip --remove-section=.comment --remove-section=.note --strip-unneeded \
  "$deb/usr/lib/clap/Pulsetide.clap" "$deb"/usr/lib/vst3/Pulsetide.vst3/Contents/x86_64-linux/*.so
mkdir -p "$deb/usr/share/man/man1"
for page in pulsetide-render pulsetide-inspect; do
  gzip -9n <"packaging/man/$page.1" >"$deb/usr/share/man/man1/$page.1.gz"
done
doc=$deb/usr/share/doc/pulsetide
mkdir -p "$doc"
{
  printf 'Pulsetide %s, made by Velloran.\n\n' "$version"
  cat LICENSE
} >"$doc/copyright"
maintainer="Velloran <packages@velloran.invalid>"
{
  printf 'pulsetide (%s) unstable; urgency=medium\n\n  * Release %s.\n\n -- %s  %s\n' \
    "$version" "$version" "$maintainer" "$(date -R -u -d "@$epoch")"
} | gzip -9n >"$doc/changelog.gz"
find "$deb" -type d -exec chmod 755 {} +
find "$deb" -type f -exec chmod 644 {} +
chmod 755 "$deb"/usr/bin/*

# ---- Debian package ----
# The libraries the programs and modules link against, as Debian package dependencies.
mkdir -p "$deb/DEBIAN"
printf 'Source: pulsetide\n\nPackage: pulsetide\nArchitecture: amd64\n' >"$stage/debian/control"
depends=$(cd "$stage" && dpkg-shlibdeps -O -edebian/pulsetide/usr/bin/pulsetide-render \
  -edebian/pulsetide/usr/bin/pulsetide-inspect -edebian/pulsetide/usr/lib/clap/Pulsetide.clap \
  -edebian/pulsetide/usr/lib/vst3/Pulsetide.vst3/Contents/x86_64-linux/Pulsetide.so |
  sed -n 's/^shlibs:Depends=//p')
[[ -n $depends ]] || fail "dpkg-shlibdeps found no dependencies"
cat >"$deb/DEBIAN/control" <<EOF
Package: pulsetide
Version: $version
Architecture: amd64
Maintainer: $maintainer
Installed-Size: $(du -sk "$deb/usr" | cut -f1)
Depends: $depends
Recommends: libgl1
Section: sound
Priority: optional
Description: groove-following audio effect plug-in (CLAP and VST3)
 Pulsetide turns the transients of one track into a groove envelope and lets
 other tracks ride their level on it. Every instance can broadcast its groove,
 follow another instance's groove by name, or both; instances find each other
 across tracks, hosts and plug-in formats on the same computer.
 .
 This package installs the CLAP module into /usr/lib/clap and the VST3 module
 into /usr/lib/vst3, where hosts look for plug-ins, and two programs:
 pulsetide-render renders audio files through the plug-in offline, and
 pulsetide-inspect shows the running instances.
EOF
(cd "$deb" && find usr -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum) >"$deb/DEBIAN/md5sums"
chmod 644 "$deb/DEBIAN/control" "$deb/DEBIAN/md5sums"
debfile=$out/pulsetide_${version}_amd64.deb
dpkg-deb --root-owner-group -Zxz --build "$deb" "$debfile" >/dev/null
echo "package: lintian $debfile"
lintian_out=$stage/lintian.txt
lintian --fail-on error "$debfile" >"$lintian_out" 2>&1 || {
  cat "$lintian_out"
  fail "lintian reports errors"
}
if [[ -s $lintian_out ]]; then sed 's/^/  /' "$lintian_out"; else echo "  (nothing reported)"; fi

# ---- Tarball: the same files, laid out like /usr, with INSTALL ----
name=pulsetide-$version-linux-x86_64
tar_root=$stage/tar/$name
mkdir -p "$tar_root/share/man"
cp -a "$deb/usr/bin" "$deb/usr/lib" "$tar_root/"
cp -a "$deb/usr/share/man/man1" "$tar_root/share/man/"
sed "s/@VERSION@/$version/" packaging/INSTALL >"$tar_root/INSTALL"
cp LICENSE "$tar_root/LICENSE"
chmod 644 "$tar_root/INSTALL" "$tar_root/LICENSE"
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$epoch" -C "$stage/tar" -cf - "$name" |
  gzip -9n >"$out/$name.tar.gz"

# ---- Windows installer ----
# The install rules stage the Windows modules under <prefix>/Common Files when no Wine prefix is named.
win=$stage/windows
for component in clap vst3; do
  env -u WINEPREFIX HOME=/nonexistent cmake --install build/windows --prefix "$root/$win" \
    --component "$component" >/dev/null
done
common="$win/Common Files"
bundle="$common/VST3/Pulsetide.vst3"
[[ -f "$common/CLAP/Pulsetide.clap" && -f "$bundle/Contents/x86_64-win/Pulsetide.vst3" ]] ||
  fail "the install rules did not stage the Windows modules under $common"
find "$common" -type f -exec x86_64-w64-mingw32-strip --strip-unneeded {} +
# Each file of the bundle, installed one by one, so that the uninstaller deletes exactly those.
vst3_install=$root/$win/vst3-install.nsh
vst3_uninstall=$root/$win/vst3-uninstall.nsh
: >"$vst3_install"
: >"$vst3_uninstall"
while IFS= read -r dir; do
  rel=${dir#"$bundle"}
  printf 'SetOutPath "$COMMONFILES64\\VST3\\Pulsetide.vst3%s"\n' "${rel//\//\\}" >>"$vst3_install"
  while IFS= read -r file; do
    printf 'File "%s"\n' "$root/$file" >>"$vst3_install"
    printf 'Delete "$COMMONFILES64\\VST3\\Pulsetide.vst3%s\\%s"\n' "${rel//\//\\}" \
      "$(basename "$file")" >>"$vst3_uninstall"
  done < <(find "$dir" -maxdepth 1 -type f | LC_ALL=C sort)
done < <(find "$bundle" -type d | LC_ALL=C sort)
# Folders deepest first; RMDir without /r leaves a folder that holds anything else.
while IFS= read -r dir; do
  rel=${dir#"$bundle"}
  printf 'RMDir "$COMMONFILES64\\VST3\\Pulsetide.vst3%s"\n' "${rel//\//\\}" >>"$vst3_uninstall"
done < <(find "$bundle" -type d | LC_ALL=C sort -r)
# The licence page: the licence and the notices of what only the Windows modules contain, with
# Windows line ends.
cat LICENSE <(echo) packaging/windows/THIRD-PARTY.txt | sed 's/$/\r/' >"$win/LICENSE.txt"
setup=$out/Pulsetide-$version-win64-setup.exe
makensis -V2 -NOCD "-DVERSION=$version" "-DOUTFILE=$root/$setup" "-DLICENSE_FILE=$root/$win/LICENSE.txt" \
  "-DCLAP_FILE=$root/$common/CLAP/Pulsetide.clap" "-DVST3_INSTALL=$vst3_install" \
  "-DVST3_UNINSTALL=$vst3_uninstall" packaging/windows/Pulsetide.nsi

echo "package: done in $((SECONDS - start)) s"
ls -l "$out"
