#!/usr/bin/env bash
# Renders the committed bitmaps: the maker's logo, and from resources/velmora.svg the application icon's: the PNG sizes Linux desktops
# look up in the hicolor theme, and AppIcon.icns for the macOS bundle. Run after changing the SVG; the build
# itself needs neither tool: librsvg2-bin (rsvg-convert) and icnsutils (png2icns), installed here when missing.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
VELMORA_ROOT=$root
. "$root/dev/deps.sh"
velmora_install_deps "${VELMORA_ICON_PACKAGES[@]}"
svg="$root/resources/velmora.svg"
icons="$root/resources/icons/hicolor"
app_id=app.velmora.Velmora

for size in 16 22 24 32 48 64 128 256 512; do
    dir="$icons/${size}x${size}/apps"
    mkdir -p "$dir"
    rsvg-convert --width "$size" --height "$size" "$svg" --output "$dir/$app_id.png"
done
mkdir -p "$icons/scalable/apps"
cp "$svg" "$icons/scalable/apps/$app_id.svg"

# The sizes an .icns holds that png2icns can encode.
png2icns "$root/resources/AppIcon.icns" \
    "$icons/16x16/apps/$app_id.png" "$icons/32x32/apps/$app_id.png" "$icons/48x48/apps/$app_id.png" \
    "$icons/128x128/apps/$app_id.png" "$icons/256x256/apps/$app_id.png" "$icons/512x512/apps/$app_id.png" >/dev/null
# The maker's logo the About window shows.
rsvg-convert --height 144 "$root/resources/orvane-tech-logo.svg" --output "$root/resources/orvane-tech-logo.png"
echo "Rendered $(find "$icons" -name "$app_id.*" | wc -l) icon files, AppIcon.icns and the maker's logo"
