#!/usr/bin/env bash
# `cmake --install` into a throw-away prefix puts every file where a Linux desktop looks for it, and the
# desktop entry and AppStream metadata pass their validators (when installed).
# Usage: check_install.sh BUILD_DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null

app_id=app.velmora.Velmora
expected=(
    bin/velmora
    libexec/velmora/velmora-launch
    share/applications/$app_id.desktop
    share/metainfo/$app_id.metainfo.xml
    share/icons/hicolor/scalable/apps/$app_id.svg
    share/velmora/orvane-tech-logo.png
    share/velmora/icons/hicolor/256x256/apps/$app_id.png
)
for size in 16 22 24 32 48 64 128 256 512; do
    expected+=("share/icons/hicolor/${size}x${size}/apps/$app_id.png")
done
status=0
for file in "${expected[@]}"; do
    if [ ! -f "$prefix/$file" ]; then
        echo "missing after install: $file" >&2
        status=1
    fi
done
for program in bin/velmora libexec/velmora/velmora-launch; do
    if [ ! -x "$prefix/$program" ]; then
        echo "not executable after install: $program" >&2
        status=1
    fi
done
if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$prefix/share/applications/$app_id.desktop" || status=1
fi
if command -v appstreamcli >/dev/null; then
    appstreamcli validate --no-net "$prefix/share/metainfo/$app_id.metainfo.xml" >/dev/null || status=1
fi
(cd "$prefix" && find . -type f | sort)
exit $status
