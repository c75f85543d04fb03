#!/usr/bin/env bash
# The Debian package of this build (cpack, some 3 s), checked as dev/package checks its own (some 2 s).
# Usage: package_test.sh BUILD_DIR     exit 77 (skipped) without lintian or dpkg-deb
set -euo pipefail
build=$(cd "$1" && pwd)
for tool in lintian dpkg-deb dpkg-shlibdeps desktop-file-validate; do
    command -v "$tool" >/dev/null || { echo "no $tool: dev/deps.sh installs it" >&2; exit 77; }
done
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
(cd "$build" && cpack -G DEB -D CPACK_OUTPUT_FILE_PREFIX="$out" -B "$out/work" >/dev/null)
exec "$(dirname "$0")/check_package.sh" "$out"/velmora_*.deb
