#!/usr/bin/env bash
# scripts/package on this build folder: the Debian package it makes, installed
# into a fresh root with dpkg -x, holds what a desktop asks for and its
# program answers --version; the AppDir has the AppImage format's layout and
# a stand-in image made of it (below) runs. The root and the image stay in
# OUT for the window test of the installed program and its update.
#   package_test.sh BUILD_DIR SOURCE_DIR OUT
set -euo pipefail

build=$1 top=$2 out=$3
failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

version=$(sed -n 's/^project(dovozudi VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")
[ -n "$version" ] || { echo "no version in CMakeLists.txt" >&2; exit 1; }

rm -rf "$out"
mkdir -p "$out"

# --- broken calls say what is wrong and make nothing
check_refused() {
  local what=$1 want_status=$2 want_text=$3
  shift 3
  local status=0 said
  said=$("$@" 2>&1) || status=$?
  [ "$status" = "$want_status" ] || fail "$what: status $status, not $want_status ($said)"
  [[ $said == *"$want_text"* ]] || fail "$what: said \"$said\", not \"$want_text\""
}
check_refused "an unknown argument" 2 "usage: scripts/package" bash "$top/scripts/package" --fast
check_refused "--built without a folder" 2 "--built needs the build folder" bash "$top/scripts/package" --built
check_refused "--built on a missing folder" 1 "$out/none" bash "$top/scripts/package" --built "$out/none"
mkdir -p "$out/empty"
check_refused "--built on a folder that was never configured" 1 "is no configured build folder" \
  bash "$top/scripts/package" --built "$out/empty"
check_refused "appdir.sh without its folders" 2 "usage: scripts/lib/appdir.sh" bash "$top/scripts/lib/appdir.sh" "$build"
[ ! -e "$out/empty/package" ] || fail "a refused call made a package"

# --- the package
listing=$(bash "$top/scripts/package" --built "$build" 2>"$out/package.log") || {
  cat "$out/package.log" >&2
  echo "FAILED: scripts/package --built $build" >&2
  exit 1
}
deb=$(sed -n 1p <<<"$listing")
appdir=$(sed -n 2p <<<"$listing")
[ "$(basename "$deb")" = "dovozudi_${version}_amd64.deb" ] || fail "the package is named $(basename "$deb")"

root="$out/root"
dpkg-deb -x "$deb" "$root"
for file in usr/bin/dovozudi usr/share/applications/dovozudi.desktop usr/share/metainfo/dovozudi.metainfo.xml \
  usr/share/icons/hicolor/scalable/apps/dovozudi.svg usr/share/doc/dovozudi/copyright \
  usr/share/doc/dovozudi/changelog.gz usr/share/man/man1/dovozudi.1.gz; do
  [ -f "$root/$file" ] || fail "the package has no $file"
done
for size in 16 24 32 48 64 128 256 512; do
  png="$root/usr/share/icons/hicolor/${size}x${size}/apps/dovozudi.png"
  if [ ! -f "$png" ]; then
    fail "the package has no ${size} px icon"
  elif [ "$(identify -format '%wx%h' "$png")" != "${size}x${size}" ]; then
    fail "the ${size} px icon is $(identify -format '%wx%h' "$png")"
  fi
done
# Asked without a display, as an installer would.
answer=$(env -u DISPLAY -u WAYLAND_DISPLAY "$root/usr/bin/dovozudi" --version) \
  || fail "the installed dovozudi --version failed"
[ "$answer" = "dovozudi $version" ] || fail "the installed dovozudi --version said \"$answer\""

# Its dependencies are read from the executable: the web view's library and
# the C library among them, each with a lowest version.
depends=$(dpkg-deb -f "$deb" Depends)
for library in libwebkit2gtk-4.1-0 libgtk-3-0 libc6 libsodium23; do
  [[ $depends == *"$library (>= "* ]] || fail "Depends lacks $library: $depends"
done
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "the package's version is $(dpkg-deb -f "$deb" Version)"
grep -q "^Exec=dovozudi$" "$root/usr/share/applications/dovozudi.desktop" || fail "the desktop entry runs another program"
grep -q "<release version=\"$version\"" "$root/usr/share/metainfo/dovozudi.metainfo.xml" \
  || fail "the metadata lacks the release $version"

# The metadata's screenshots are the README's pictures.
shots=$(sed -n 's|.*<image>[^<]*/\([^/<]*\)</image>.*|\1|p' "$root/usr/share/metainfo/dovozudi.metainfo.xml")
[ -n "$shots" ] || fail "the metadata names no screenshot"
for shot in $shots; do
  [ -f "$top/packaging/screenshots/$shot" ] || fail "the screenshot $shot is not in packaging/screenshots"
  grep -q "(packaging/screenshots/$shot)" "$top/README.md" || fail "the README does not show the screenshot $shot"
done

# --- the AppDir
for file in AppRun dovozudi.desktop dovozudi.png .DirIcon usr/bin/dovozudi; do
  [ -e "$appdir/$file" ] || fail "the AppDir has no $file"
done
[ -x "$appdir/AppRun" ] || fail "the AppDir's AppRun cannot be run"
answer=$("$appdir/AppRun" --version) || fail "AppRun --version failed"
[ "$answer" = "dovozudi $version" ] || fail "AppRun --version said \"$answer\""
cmp -s "$appdir/dovozudi.desktop" "$root/usr/share/applications/dovozudi.desktop" \
  || fail "the AppDir's desktop entry is not the package's"

# A stand-in for the image appimagetool would make of the AppDir, which
# Debian has no runtime for: the AppDir's program itself, carrying the type-2
# image's mark in its ELF header's padding (bytes 8 to 10, "AI" and 2), which
# the loader skips. The updater's test installs over it.
cp "$appdir/usr/bin/dovozudi" "$out/Dovozudi.AppImage"
printf 'AI\002' | dd of="$out/Dovozudi.AppImage" bs=1 seek=8 conv=notrunc status=none
[ "$(od -An -tx1 -j8 -N3 "$out/Dovozudi.AppImage" | tr -d ' ')" = "414902" ] || fail "the stand-in image has no mark"
answer=$("$out/Dovozudi.AppImage" --version) || fail "the stand-in image's --version failed"
[ "$answer" = "dovozudi $version" ] || fail "the stand-in image's --version said \"$answer\""

if [ "$failures" -gt 0 ]; then
  echo "$failures checks failed" >&2
  exit 1
fi
echo "package_test: $(basename "$deb") and its AppDir pass"
