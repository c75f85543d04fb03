#!/usr/bin/env bash
# Process start to the instance list of 5,000 instances, against the fake endpoint on loopback, under Xvfb:
# the time until the app logs the finished discovery (the list is painted within the few milliseconds
# set_instances takes, measured by velmora_ui_bench), and the app's peak resident memory once it shows them.
# Prints each run and the median of N (default 5).
# Usage: bench/startup_inventory.sh [build dir] [runs] [instances]
set -euo pipefail
BUILD=$(cd "${1:-$(dirname "$0")/../build}" && pwd)
RUNS=${2:-5}
COUNT=${3:-5000}

if [ -z "${VELMORA_BENCH_INNER:-}" ]; then
    exec env VELMORA_BENCH_INNER=1 xvfb-run -a -n $((200 + RANDOM % 600)) -s "-screen 0 1280x800x24 -noreset" "$0" "$BUILD" "$RUNS" "$COUNT"
fi

work=$(mktemp -d)
endpoint_pid=
cleanup() {
    [ -n "$endpoint_pid" ] && kill "$endpoint_pid" 2>/dev/null
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
now_ns() { date +%s%N; }

cat >"$work/scenario.json" <<JSON
{"identities": [{"access_key_id": "AKIAFAKEBENCHSTART01", "secret_access_key": "bench"}],
 "instances": [{"generate": {"count": $COUNT, "states": ["running", "stopped"]}}]}
JSON
"$BUILD/fake-bin/fake-aws-endpoint" --scenario "$work/scenario.json" >"$work/endpoint.out" 2>&1 &
endpoint_pid=$!
until grep -q '"port"' "$work/endpoint.out" 2>/dev/null; do sleep 0.05; done
port=$(grep -m1 '"port"' "$work/endpoint.out" | tr -dc '0-9')

mkdir -p "$work/home/.aws"
printf '[profile bench]\nregion = eu-west-1\n' >"$work/home/.aws/config"
printf '[bench]\naws_access_key_id = AKIAFAKEBENCHSTART01\naws_secret_access_key = bench\n' >"$work/home/.aws/credentials"
until xwininfo -root >/dev/null 2>&1; do sleep 0.05; done

times=()
for run in $(seq 0 "$RUNS"); do
    rm -rf "$work/support"
    mkdir -p "$work/support"
    printf '{"version": 2, "last_profile": "bench", "profiles": {}}' >"$work/support/config.json"
    rm -f "$work/app.err"
    : >"$work/app.err"
    start=$(now_ns)
    env HOME="$work/home" TARNLINK_HOME="$work/support" QT_QPA_PLATFORM=xcb \
        AWS_ENDPOINT_URL="http://127.0.0.1:$port" PATH="$BUILD/fake-bin:$PATH" \
        "$BUILD/src/app/velmora" 2>"$work/app.err" &
    app=$!
    until grep -q "Discovery for bench: $COUNT instance" "$work/app.err" 2>/dev/null; do
        kill -0 "$app" 2>/dev/null || { cat "$work/app.err" >&2; exit 1; }
        sleep 0.005
    done
    took=$(( ($(now_ns) - start) / 1000000 ))
    sleep 0.5
    peak=$(awk '/VmHWM/ {print int($2 / 1024)}' "/proc/$app/status")
    kill -TERM "$app"
    wait "$app" 2>/dev/null || true
    if [ "$run" -eq 0 ]; then
        echo "warm-up: ${took} ms, peak RSS ${peak} MB"
        continue
    fi
    echo "run $run: ${took} ms to $COUNT instances discovered, peak RSS ${peak} MB"
    times+=("$took")
done
printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {print "median: " ((NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2) " ms"}'
