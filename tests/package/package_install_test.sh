#!/usr/bin/env bash
# Builds the .deb from this build tree, unpacks it into a scratch root and runs
# the installed programs from a directory they cannot write to.
# Usage: package_install_test.sh BUILD_DIR
set -euo pipefail
BUILD_DIR="$(cd "$1" && pwd)"
WORK="$(mktemp -d)"
trap 'cd /; umount "$WORK/ro" 2>/dev/null || true; rm -rf "$WORK"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

cpack -G DEB --config "$BUILD_DIR/CPackConfig.cmake" -B "$WORK/pkg" >"$WORK/cpack.log" 2>&1 || { cat "$WORK/cpack.log"; fail "cpack"; }
DEB="$(ls "$WORK"/pkg/*.deb | head -n 1)"
[ -f "$DEB" ] || fail "no .deb built"

# Dependencies come from Debian: the shared-library scan filled Depends.
depends="$(dpkg-deb -f "$DEB" Depends)"
echo "Depends: $depends"
for dep in libqt6widgets6 libqt6core6 fonts-noto-cjk qt6-qpa-plugins; do
  case "$depends" in *"$dep"*) ;; *) fail "Depends lacks $dep" ;; esac
done

ROOT="$WORK/root"
dpkg -x "$DEB" "$ROOT"
for f in usr/bin/brightlane usr/bin/brightlane-cli usr/lib/brightlane/assets/style.qss \
         usr/lib/brightlane/Driver/BrightlaneDriver/bin/x64/Release/net8.0-windows/BrightlaneDriver \
         usr/share/applications/brightlane.desktop usr/share/metainfo/io.github.brightlane.Brightlane.metainfo.xml \
         usr/share/icons/hicolor/48x48/apps/brightlane.png usr/share/icons/hicolor/256x256/apps/brightlane.png; do
  [ -e "$ROOT/$f" ] || fail "missing $f"
done

if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$ROOT/usr/share/applications/brightlane.desktop" || fail "desktop-file-validate"
else
  echo "desktop-file-validate not installed; .desktop check skipped"
fi
if command -v appstreamcli >/dev/null; then
  appstreamcli validate --no-net "$ROOT/usr/share/metainfo/io.github.brightlane.Brightlane.metainfo.xml" || fail "appstreamcli validate"
else
  echo "appstreamcli not installed; metainfo check skipped"
fi

# Run from a read-only directory where possible (root can write anywhere else).
RUN_DIR="$WORK/ro"
mkdir -p "$RUN_DIR"
mount -t tmpfs -o ro,size=64k tmpfs "$RUN_DIR" 2>/dev/null || RUN_DIR=/
export HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/home/.config" XDG_DATA_HOME="$WORK/home/.local/share"
mkdir -p "$HOME"
cd "$RUN_DIR"
"$ROOT/usr/bin/brightlane-cli" --help >"$WORK/help.txt" 2>&1 || { cat "$WORK/help.txt"; fail "brightlane-cli --help"; }
grep -q "acquire" "$WORK/help.txt" || fail "help text"
QT_QPA_PLATFORM=offscreen "$ROOT/usr/bin/brightlane" --smoke-test || fail "brightlane --smoke-test"
"$ROOT/usr/lib/brightlane/Driver/BrightlaneDriver/bin/x64/Release/net8.0-windows/BrightlaneDriver" --help >/dev/null 2>&1 ||
  fail "driver --help"
echo "installed package runs from $RUN_DIR"
