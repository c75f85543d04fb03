#!/usr/bin/env bash
# Installs the Debian packages the build needs when any is missing. Sourced by dev/run and dev/test.
set -euo pipefail

VELMORA_PACKAGES=(
    cmake ninja-build g++ pkg-config
    qt6-base-dev libgl-dev
    libfmt-dev libspdlog-dev nlohmann-json3-dev libpcre2-dev
    libcurl4-openssl-dev libssl-dev libpugixml-dev libcpp-httplib-dev libutf8proc-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    procps clang-format
    xterm xvfb appstream desktop-file-utils dbus-daemon
    dpkg-dev fakeroot lintian
)
# Only dev/render_icons.sh needs these, to redraw the committed icon bitmaps after the SVG changed.
VELMORA_ICON_PACKAGES=(librsvg2-bin icnsutils)

velmora_install_deps() {
    local missing=()
    local pkg
    for pkg in "${VELMORA_PACKAGES[@]}" "$@"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$pkg")
        fi
    done
    if [ ${#missing[@]} -eq 0 ]; then
        return 0
    fi
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing Debian packages. Install them with:" >&2
        echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
        exit 1
    fi
    echo "Installing Debian packages: ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

velmora_configure() {
    local build_dir=$1
    shift
    cmake -S "$VELMORA_ROOT" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_WERROR=ON "$@" >/dev/null
}
