#!/usr/bin/env bash
# The real app with many auto-start tunnels (the stand-in tools, the fake endpoint on loopback), under Xvfb:
#   quit     - Ctrl+Q with N running tunnels (no quit question) until the process has exited and no tunnel
#              process is left; each run and the median of R runs
#   idle     - main-thread and whole-process CPU while N running tunnels sit idle for S seconds
#   stall    - one tunnel checked every 5 s whose session drops silently 3 s after each start: from the drop to
#              the restarted tunnel's ready line (the restart policy's first delay is 5 s), R times
# Usage: bench/tunnels_app.sh quit [build dir] [tunnels=20] [runs=5]
#        bench/tunnels_app.sh idle [build dir] [tunnels=50] [seconds=60]
#        bench/tunnels_app.sh stall [build dir] [1] [runs=3]
set -euo pipefail
MODE=${1:?usage: bench/tunnels_app.sh quit|idle [build dir] [tunnels] [runs|seconds]}
BUILD=$(cd "${2:-$(dirname "$0")/../build}" && pwd)
case $MODE in
quit) COUNT=${3:-20}; AMOUNT=${4:-5} ;;
stall) COUNT=1; AMOUNT=${4:-3} ;;
*) COUNT=${3:-50}; AMOUNT=${4:-60} ;;
esac

if [ -z "${VELMORA_BENCH_INNER:-}" ]; then
    exec env VELMORA_BENCH_INNER=1 xvfb-run -a -n $((200 + RANDOM % 600)) -s "-screen 0 1280x800x24 -noreset" \
        "$0" "$MODE" "$BUILD" "$COUNT" "$AMOUNT"
fi

work=$(mktemp -d)
endpoint_pid=
app=
cleanup() {
    [ -n "$app" ] && kill -KILL "$app" 2>/dev/null
    [ -n "$endpoint_pid" ] && kill "$endpoint_pid" 2>/dev/null
    pkill -KILL -f "$work/" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
now_ns() { date +%s%N; }

cat >"$work/scenario.json" <<JSON
{"identities": [{"access_key_id": "AKIAFAKEBENCHTUNNEL1", "secret_access_key": "bench"}],
 "instances": [{"id": "i-0bench000000000001", "name": "bench-host"}]}
JSON
"$BUILD/fake-bin/fake-aws-endpoint" --scenario "$work/scenario.json" >"$work/endpoint.out" 2>&1 &
endpoint_pid=$!
until grep -q '"port"' "$work/endpoint.out" 2>/dev/null; do sleep 0.05; done
port=$(grep -m1 '"port"' "$work/endpoint.out" | tr -dc '0-9')

mkdir -p "$work/home/.aws"
printf '[profile bench]\nregion = eu-west-1\n' >"$work/home/.aws/config"
printf '[bench]\naws_access_key_id = AKIAFAKEBENCHTUNNEL1\naws_secret_access_key = bench\n' >"$work/home/.aws/credentials"
# The tools through a folder of this run's own, so every tunnel process names $work and can be found.
mkdir -p "$work/bin"
ln -s "$BUILD/fake-bin/aws" "$work/bin/aws"
ln -s "$BUILD/fake-bin/session-manager-plugin" "$work/bin/session-manager-plugin"
until xwininfo -root >/dev/null 2>&1; do sleep 0.05; done

ports=$(python3 - "$COUNT" <<'PY'
import socket, sys
held = []
for _ in range(int(sys.argv[1])):
    s = socket.socket(); s.bind(("127.0.0.1", 0)); held.append(s)
print(" ".join(str(s.getsockname()[1]) for s in held))
PY
)

write_config() {
    python3 - "$work/support/config.json" "$MODE" $ports <<'PY'
import json, sys
stall = sys.argv[2] == "stall"
tunnels = [{"id": f"bench-{i}", "name": f"bench-{i}", "target_instance": "i-0bench000000000001",
            "remote_port": 6379 if stall else 5432, "local_port": int(p), "autostart": True}
           for i, p in enumerate(sys.argv[3:])]
preferences = {"confirm_quit_with_active_sessions": False}
if stall:
    preferences.update({"tunnel_check_seconds": 5, "restart_failed_tunnels": True})
json.dump({"version": 2, "last_profile": "bench", "preferences": preferences,
           "profiles": {"bench": {"tunnels": tunnels}}}, open(sys.argv[1], "w"))
PY
}

listening() {
    local n=0 p
    for p in $ports; do
        (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null && n=$((n + 1))
    done
    echo "$n"
}

start_app() {
    rm -rf "$work/support"
    mkdir -p "$work/support"
    write_config
    env HOME="$work/home" TARNLINK_HOME="$work/support" QT_QPA_PLATFORM=xcb \
        AWS_ENDPOINT_URL="http://127.0.0.1:$port" PATH="$work/bin:$PATH" $APP_ENV \
        "$BUILD/src/app/velmora" 2>"$work/app.err" &
    app=$!
    local waited=0
    until [ "$(listening)" -eq "$COUNT" ]; do
        kill -0 "$app" 2>/dev/null || { cat "$work/app.err" >&2; exit 1; }
        sleep 0.1
        waited=$((waited + 1))
        [ "$waited" -lt 600 ] || { echo "tunnels did not come up" >&2; exit 1; }
    done
}

ticks() { # utime + stime of a task, in clock ticks
    awk '{sub(/^[^)]*\) /, ""); print $12 + $13}' "$1"
}

APP_ENV=
if [ "$MODE" = stall ]; then
    # The destination answers PING as Redis does; the session drops 3 s after each start; each ready line is
    # stamped with CLOCK_MONOTONIC.
    python3 "$(dirname "$0")/../dev/demo/answer_server.py" >"$work/server.out" 2>&1 &
    until grep -q '^listening on ' "$work/server.out" 2>/dev/null; do sleep 0.05; done
    server_port=$(grep -m1 '^listening on ' "$work/server.out" | tr -dc '0-9')
    APP_ENV="FAKE_PLUGIN_TARGET=127.0.0.1:$server_port FAKE_AWS_STALL_TARGETS=i-0bench000000000001=3000 \
        FAKE_AWS_READY_STAMP_FILE=$work/ready-stamps"
fi

case $MODE in
stall)
    times=()
    for run in $(seq 1 "$AMOUNT"); do
        rm -f "$work/ready-stamps"
        start_app
        until [ "$(wc -l <"$work/ready-stamps" 2>/dev/null || echo 0)" -ge 2 ]; do
            kill -0 "$app" 2>/dev/null || { cat "$work/app.err" >&2; exit 1; }
            sleep 0.2
        done
        took=$(awk 'NR == 1 {first = $2} NR == 2 {printf "%d", ($2 - first) / 1e6 - 3000}' "$work/ready-stamps")
        echo "run $run: ${took} ms from the drop to the restarted tunnel's ready line"
        times+=("$took")
        kill -TERM "$app"
        wait "$app" 2>/dev/null || true
        app=
    done
    printf '%s\n' "${times[@]}" | sort -n |
        awk '{a[NR]=$1} END {print "median: " ((NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2) " ms"}'
    ;;
quit)
    times=()
    for run in $(seq 1 "$AMOUNT"); do
        start_app
        window=$(xdotool search --sync --onlyvisible --pid "$app" | head -1)
        xdotool windowfocus --sync "$window"
        start=$(now_ns)
        xdotool key --clearmodifiers ctrl+q
        wait "$app" 2>/dev/null || true
        took=$(( ($(now_ns) - start) / 1000000 ))
        app=
        left=$(pgrep -f "$work/bin/" | wc -l || true)
        echo "run $run: ${took} ms from Ctrl+Q to exit, $left tunnel process(es) left"
        times+=("$took")
    done
    printf '%s\n' "${times[@]}" | sort -n |
        awk '{a[NR]=$1} END {print "median: " ((NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2) " ms"}'
    ;;
idle)
    start_app
    sleep 2
    hz=$(getconf CLK_TCK)
    main0=$(ticks "/proc/$app/task/$app/stat")
    all0=$(ticks "/proc/$app/stat")
    sleep "$AMOUNT"
    main1=$(ticks "/proc/$app/task/$app/stat")
    all1=$(ticks "/proc/$app/stat")
    awk -v m=$((main1 - main0)) -v a=$((all1 - all0)) -v hz="$hz" -v s="$AMOUNT" -v n="$COUNT" 'BEGIN {
        printf "%d tunnels idle for %d s: main thread %.0f ms CPU (%.2f%%), whole process %.0f ms (%.2f%%)\n",
            n, s, m * 1000 / hz, m * 100 / hz / s, a * 1000 / hz, a * 100 / hz / s }'
    kill -TERM "$app"
    wait "$app" 2>/dev/null || true
    app=
    ;;
*)
    echo "usage: bench/tunnels_app.sh quit|idle|stall [build dir] [tunnels] [runs|seconds]" >&2
    exit 2
    ;;
esac
