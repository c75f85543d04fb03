#!/usr/bin/env bash
# The Debian package as a user gets it: lintian finds no error, every file is where the desktop looks, the
# dependencies were computed, and it installs into a scratch root, starts, and removes without a trace.
# Usage: check_package.sh PACKAGE.deb
set -euo pipefail
deb=$1
app_id=app.velmora.Velmora
status=0
fail() {
    echo "package: $*" >&2
    status=1
}

lintian --fail-on error --tag-display-limit 0 "$deb" || fail "lintian reported errors"

contents=$(dpkg-deb -c "$deb" | awk '{print $NF}' | sed 's|^\./|/|')
expected=(
    /usr/bin/velmora
    /usr/libexec/velmora/velmora-launch
    /usr/share/applications/$app_id.desktop
    /usr/share/metainfo/$app_id.metainfo.xml
    /usr/share/icons/hicolor/scalable/apps/$app_id.svg
    /usr/share/man/man1/velmora.1.gz
    /usr/share/doc/velmora/copyright
    /usr/share/doc/velmora/changelog.gz
    /usr/share/velmora/orvane-tech-logo.png
)
for size in 16 22 24 32 48 64 128 256 512; do
    expected+=("/usr/share/icons/hicolor/${size}x${size}/apps/$app_id.png")
done
for file in "${expected[@]}"; do
    grep -qx "$file" <<<"$contents" || fail "missing: $file"
done
# Nothing of the build or the tests ships.
if grep -Eq 'fake|test|probe|explore|\.a$|/include/' <<<"$contents"; then
    fail "ships more than the application: $(grep -E 'fake|test|probe|explore|\.a$|/include/' <<<"$contents" | head -3)"
fi
depends=$(dpkg-deb -f "$deb" Depends)
grep -q 'libqt6widgets6' <<<"$depends" || fail "Depends was not computed from the binaries: $depends"
[ "$(dpkg-deb -f "$deb" Recommends)" = "awscli" ] || fail "awscli is not recommended"
case $(basename "$deb") in
velmora_*_"$(dpkg --print-architecture)".deb) ;;
*) fail "named $(basename "$deb"), not velmora_{version}_{arch}.deb" ;;
esac
man_text=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/man/man1/velmora.1.gz | zcat)
for word in 'tunnel start' 'tunnel port' 'tunnel list' 'tunnel stop' '\-\-wait' '\-\-yes\-production' 'EXIT STATUS'; do
    grep -qF -- "$word" <<<"$man_text" || fail "the man page does not describe $word"
done

# Installed and removed in a root of its own; the host's libraries stand in for the dependencies.
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
dpkg_root=(dpkg --root="$root" --log=/dev/null --force-depends --force-not-root --force-bad-path)
"${dpkg_root[@]}" -i "$deb" >"$root/dpkg.out" 2>&1 || fail "dpkg could not install it: $(cat "$root/dpkg.out")"
[ -x "$root/usr/bin/velmora" ] || fail "not installed: /usr/bin/velmora"
version=$("$root/usr/bin/velmora" --version) || fail "the installed program does not start"
[ "$version" = "velmora $(dpkg-deb -f "$deb" Version)" ] || fail "the installed program says $version"
desktop-file-validate "$root/usr/share/applications/$app_id.desktop" || fail "the desktop entry is not valid"
grep -q '^Exec=velmora$' "$root/usr/share/applications/$app_id.desktop" || fail "the menu entry does not start velmora"
"${dpkg_root[@]}" -r velmora >"$root/dpkg.out" 2>&1 || fail "dpkg could not remove it: $(cat "$root/dpkg.out")"
left=$(cd "$root" && { find usr -type f 2>/dev/null || true; } | head -5)
[ -z "$left" ] || fail "left behind after removal: $left"
exit $status
