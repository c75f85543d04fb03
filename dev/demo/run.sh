#!/usr/bin/env bash
# Velmora against the fake AWS endpoint with the demo scenario and the stand-in aws / session-manager-plugin.
# Everything lives in a temporary folder that becomes HOME for the app: the user's ~/.aws and support folder
# are never read or written. What this script starts stops when the app quits, and so do the tunnels of an app
# that crashed or was killed.
# Usage: dev/demo/run.sh BUILD_DIR [velmora arguments...]
set -euo pipefail
DEMO_DIR=$(cd "$(dirname "$0")" && pwd)
BUILD_DIR=$(cd "$1" && pwd)
shift
FAKE_BIN="$BUILD_DIR/fake-bin"

# Seconds a process gets between SIGTERM and SIGKILL when the demo ends.
STOP_GRACE_SECONDS=${VELMORA_DEMO_STOP_GRACE_SECONDS:-3}

work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-demo.XXXXXX")
pids=()
app=
# However the app ended, its tunnels are ended from the runtime file before the folder that holds it goes:
# after a crash nothing else would, and they would keep their ports.
cleanup() {
    python3 "$DEMO_DIR/stop.py" --runtime-file "$work/support/runtime.json" --fake-bin "$FAKE_BIN" \
        --grace "$STOP_GRACE_SECONDS" ${app:+--app "$app"} "${pids[@]}" || true
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# Waits for a line matching the pattern in a file a background process writes; prints the line.
await_line() {
    local file=$1 pattern=$2 pid=$3
    for _ in $(seq 1 200); do
        if grep -q "$pattern" "$file" 2>/dev/null; then
            grep -m1 "$pattern" "$file"
            return 0
        fi
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
    done
    echo "demo: a helper did not start; its output:" >&2
    cat "$file" >&2
    exit 1
}

# The fake AWS endpoint.
"$FAKE_BIN/fake-aws-endpoint" --scenario "$DEMO_DIR/scenario.json" >"$work/endpoint.out" 2>&1 &
pids+=($!)
endpoint_port=$(await_line "$work/endpoint.out" '"port"' "${pids[-1]}" | tr -dc '0-9')

# The small server the demo tunnels forward to: whatever connects through one gets an answer.
python3 "$DEMO_DIR/answer_server.py" >"$work/server.out" 2>&1 &
pids+=($!)
server_port=$(await_line "$work/server.out" '^listening on ' "${pids[-1]}" | tr -dc '0-9')

home="$work/home"
mkdir -p "$home/.aws/sso/cache" "$work/support"
cp "$DEMO_DIR/aws-config" "$home/.aws/config"
cp "$DEMO_DIR/aws-credentials" "$home/.aws/credentials"
chmod 600 "$home/.aws/credentials"
cp "$DEMO_DIR/config.json" "$work/support/config.json"

# SSO token caches, named like the AWS CLI's: the SHA-1 of the sso-session name.
sso_cache() {
    local session=$1 url=$2 expires=$3
    local key
    key=$(printf '%s' "$session" | sha1sum | cut -d' ' -f1)
    printf '{"startUrl": "%s", "region": "eu-west-1", "accessToken": "%s", "expiresAt": "%s"}\n' \
        "$url" "demo-sso-access-token" "$expires" >"$home/.aws/sso/cache/$key.json"
}
sso_cache demo-corp https://demo-corp.awsapps.com/start 2099-01-01T00:00:00Z
sso_cache demo-old https://demo-old.awsapps.com/start 2024-01-01T00:00:00Z

# Sessions to an instance whose agent is not online fail, as AWS refuses them: the demo's payments-sandbox
# tunnel fails and is retried with back-off.
offline=$(python3 -c 'import json, sys
print(",".join(i["id"] for i in json.load(open(sys.argv[1]))["instances"]
               if i.get("ping_status", "Online") != "Online"))' "$DEMO_DIR/scenario.json")

# The prometheus tunnel's session drops silently a minute after each start, its port still bound: its check finds
# it and it is restarted, as a real session that lost its data channel would be.
stalling="i-03a1f5c2e7b9d547e=60000"

if [ -z "${XAUTHORITY:-}" ] && [ -f "$HOME/.Xauthority" ]; then
    export XAUTHORITY="$HOME/.Xauthority"
fi
echo "Velmora demo: fake AWS on 127.0.0.1:$endpoint_port, demo server on 127.0.0.1:$server_port, in $work" >&2
env HOME="$home" \
    TARNLINK_HOME="$work/support" \
    AWS_CONFIG_FILE="$home/.aws/config" \
    AWS_SHARED_CREDENTIALS_FILE="$home/.aws/credentials" \
    AWS_ENDPOINT_URL="http://127.0.0.1:$endpoint_port" \
    FAKE_PLUGIN_TARGET="127.0.0.1:$server_port" \
    FAKE_AWS_OFFLINE_TARGETS="$offline" \
    FAKE_AWS_STALL_TARGETS="$stalling" \
    PATH="$FAKE_BIN:$PATH" \
    "$BUILD_DIR/src/app/velmora" "$@" &
app=$!
# A signal to this script (not only Ctrl+C in its terminal) reaches the app, which quits as it would.
trap 'kill -TERM "$app" 2>/dev/null || true' INT TERM HUP
status=0
while kill -0 "$app" 2>/dev/null; do
    wait "$app" || status=$?
done
exit "$status"
