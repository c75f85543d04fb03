#!/usr/bin/env bash
# Measures `velmora --version` wall time and the time from process start until the X server maps the
# main window, under Xvfb. Prints the median of N runs (default 7) in milliseconds.
# Usage: bench/startup_time.sh [path/to/velmora] [runs]
# Needs: xvfb (xvfb-run), x11-utils (xwininfo).
set -euo pipefail
APP=${1:-$(cd "$(dirname "$0")/.." && pwd)/build/src/app/velmora}
RUNS=${2:-7}

if [ -z "${VELMORA_STARTUP_INNER:-}" ]; then
    # -a from a random start: several xvfb-run started together otherwise race for the same display.
    # -noreset: Xvfb otherwise resets when its last client leaves, and refuses the next run's app meanwhile.
    exec env VELMORA_STARTUP_INNER=1 xvfb-run -a -n $((200 + RANDOM % 600)) -s "-screen 0 1280x800x24 -noreset" "$0" "$APP" "$RUNS"
fi

now_ns() { date +%s%N; }
median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

# The window must reach the X server, whatever platform the caller chose for its own tests.
export QT_QPA_PLATFORM=xcb
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export TARNLINK_HOME="$home"

# A fresh Xvfb can refuse the first client for a moment; wait until it answers, then start once unmeasured so
# every measured run finds the same warm caches.
until xwininfo -root >/dev/null 2>&1; do sleep 0.05; done
"$APP" >/dev/null 2>&1 &
warm=$!
until xwininfo -name Velmora 2>/dev/null | grep -q 'Map State: IsViewable'; do sleep 0.05; done
kill -TERM "$warm"
wait "$warm" || true

version_ms=()
for _ in $(seq "$RUNS"); do
    t0=$(now_ns)
    "$APP" --version >/dev/null
    t1=$(now_ns)
    version_ms+=($(( (t1 - t0) / 1000 )))
done

window_ms=()
for _ in $(seq "$RUNS"); do
    t0=$(now_ns)
    "$APP" >/dev/null 2>&1 &
    pid=$!
    deadline=$(($(now_ns) + 30000000000))
    until xwininfo -name Velmora 2>/dev/null | grep -q 'Map State: IsViewable'; do
        if [ "$(now_ns)" -gt "$deadline" ]; then
            kill -KILL "$pid"
            echo "startup_time: no Velmora window was mapped within 30 s" >&2
            exit 1
        fi
        sleep 0.005
    done
    t1=$(now_ns)
    kill -TERM "$pid"
    wait "$pid" || true
    window_ms+=($(( (t1 - t0) / 1000 )))
done

printf 'velmora --version: median %s us over %s runs\n' "$(printf '%s\n' "${version_ms[@]}" | median)" "$RUNS"
printf 'start to window mapped: median %s us over %s runs\n' "$(printf '%s\n' "${window_ms[@]}" | median)" "$RUNS"
