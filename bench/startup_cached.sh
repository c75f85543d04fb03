#!/usr/bin/env bash
# Process start to 5,000 kept instances on screen, under Xvfb, while the fake endpoint holds every AWS answer:
# the time until the app logs that it shows the kept list (set_instances has run). Then the app's resident
# memory with 50,000 kept instances of 20 profiles read at start (for the palette and "All profiles").
# Prints each run and the median of N (default 5).
# Usage: bench/startup_cached.sh [build dir] [runs]
set -euo pipefail
BUILD=$(cd "${1:-$(dirname "$0")/../build}" && pwd)
RUNS=${2:-5}

if [ -z "${VELMORA_BENCH_INNER:-}" ]; then
    exec env VELMORA_BENCH_INNER=1 xvfb-run -a -n $((200 + RANDOM % 600)) -s "-screen 0 1280x800x24 -noreset" "$0" "$BUILD" "$RUNS"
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

# Every answer waits a minute: whatever is on screen came from the kept lists.
cat >"$work/scenario.json" <<JSON
{"identities": [{"access_key_id": "AKIAFAKEBENCHSTART01", "secret_access_key": "bench"}],
 "latency_ms": {"*": 60000}}
JSON
"$BUILD/fake-bin/fake-aws-endpoint" --scenario "$work/scenario.json" >"$work/endpoint.out" 2>&1 &
endpoint_pid=$!
until grep -q '"port"' "$work/endpoint.out" 2>/dev/null; do sleep 0.05; done
port=$(grep -m1 '"port"' "$work/endpoint.out" | tr -dc '0-9')
until xwininfo -root >/dev/null 2>&1; do sleep 0.05; done

# profiles, instances per profile: the AWS files and one kept list per profile.
prepare() {
    rm -rf "$work/home" "$work/support"
    mkdir -p "$work/home/.aws" "$work/support/inventory"
    chmod 700 "$work/support" "$work/support/inventory"
    python3 - "$work" "$1" "$2" <<'PY'
import json, os, sys, time
work, profiles, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
with open(f"{work}/home/.aws/config", "w") as config, open(f"{work}/home/.aws/credentials", "w") as creds:
    for p in range(profiles):
        config.write(f"[profile bench{p:02}]\nregion = eu-west-1\n")
        creds.write(f"[bench{p:02}]\naws_access_key_id = AKIAFAKEBENCHSTART01\naws_secret_access_key = bench\n")
now_ms = int(time.time() * 1000) - 240000
for p in range(profiles):
    rows = [{"id": f"i-{p:02x}{n:015x}", "name": f"web-{p:02}-{n:05}", "state": "running",
             "ssm_status": "Online" if n % 3 else "ConnectionLost", "platform": "Linux",
             "private_ip": f"10.{p}.{n // 256 % 256}.{n % 256}"} for n in range(count)]
    path = f"{work}/support/inventory/bench{p:02}.json"
    with open(path, "w") as out:
        json.dump({"version": 1, "profile": f"bench{p:02}", "region": "eu-west-1", "discovered_at_ms": now_ms,
                   "instances": rows}, out, separators=(",", ":"))
    os.chmod(path, 0o600)
with open(f"{work}/support/config.json", "w") as out:
    json.dump({"version": 2, "last_profile": "bench00", "profiles": {}}, out)
PY
}

# Starts the app and waits for a log line; answers the milliseconds and leaves the app running as $app.
start_until() {
    : >"$work/app.err"
    start=$(now_ns)
    env HOME="$work/home" TARNLINK_HOME="$work/support" QT_QPA_PLATFORM=xcb \
        AWS_ENDPOINT_URL="http://127.0.0.1:$port" PATH="$BUILD/fake-bin:$PATH" \
        "$BUILD/src/app/velmora" 2>"$work/app.err" &
    app=$!
    until grep -q "$1" "$work/app.err" 2>/dev/null; do
        kill -0 "$app" 2>/dev/null || { cat "$work/app.err" >&2; exit 1; }
        sleep 0.002
    done
    took=$(( ($(now_ns) - start) / 1000000 ))
}

stop_app() {
    kill -TERM "$app"
    wait "$app" 2>/dev/null || true
}

times=()
for run in $(seq 0 "$RUNS"); do
    prepare 1 5000
    start_until "Showing 5000 kept instance(s) of bench00"
    stop_app
    if [ "$run" -eq 0 ]; then
        echo "warm-up: ${took} ms"
        continue
    fi
    echo "run $run: ${took} ms to 5000 kept instances on screen"
    times+=("$took")
done
printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {print "median: " ((NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2) " ms"}'

prepare 20 2500
start_until "Read the kept lists of 20 profile(s): 50000 instance(s)"
sleep 1
rss=$(awk '/VmRSS/ {print int($2 / 1024)}' "/proc/$app/status")
peak=$(awk '/VmHWM/ {print int($2 / 1024)}' "/proc/$app/status")
stop_app
echo "50000 kept instances of 20 profiles: RSS ${rss} MB (peak ${peak} MB), read ${took} ms after start"
