#!/usr/bin/env bash
# Lays out an AppDir from a configured and built tree, as the AppImage format
# has it: the install under usr/, and AppRun, the desktop entry and the icon
# (also as .DirIcon) at its root. An image is made of it where the AppImage
# runtime is at hand (appimagetool APPDIR); Debian has none.
#   scripts/lib/appdir.sh BUILD_DIR APPDIR
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: scripts/lib/appdir.sh BUILD_DIR APPDIR" >&2
  exit 2
fi
build=$1 appdir=$2
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
if [ ! -f "$build/cmake_install.cmake" ]; then
  echo "appdir: $build is no configured build folder (cmake --preset release, then cmake --build)" >&2
  exit 1
fi

rm -rf "$appdir"
mkdir -p "$appdir"
cmake --install "$build" --prefix "$appdir/usr" >/dev/null
install -m 0755 "$top/packaging/AppRun" "$appdir/AppRun"
cp "$appdir/usr/share/applications/dovozudi.desktop" "$appdir/dovozudi.desktop"
cp "$appdir/usr/share/icons/hicolor/256x256/apps/dovozudi.png" "$appdir/dovozudi.png"
ln -s dovozudi.png "$appdir/.DirIcon"
