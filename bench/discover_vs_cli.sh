#!/usr/bin/env bash
# Discovery of a 5,000-instance fleet against the fake AWS endpoint on loopback: `velmora-probe discover`
# next to the AWS CLI making the same two paged calls (SSM in pages of 50, EC2 in pages of 1,000).
# Prints the median wall time of each over N runs (default 7), their ratio, and velmora-probe's peak memory.
# Usage: bench/discover_vs_cli.sh [build-dir] [runs]
# Needs: the build's fake-aws-endpoint and velmora-probe, /usr/bin/aws (v2), /usr/bin/time.
set -euo pipefail
BUILD=$(cd "${1:-$(dirname "$0")/../build}" && pwd)
RUNS=${2:-7}
COUNT=5000
ENDPOINT_BIN="$BUILD/fake-bin/fake-aws-endpoint"
PROBE="$BUILD/tools/velmora_probe/velmora-probe"
AWS=/usr/bin/aws

for tool in "$ENDPOINT_BIN" "$PROBE" "$AWS" /usr/bin/time; do
    [ -x "$tool" ] || { echo "missing: $tool" >&2; exit 1; }
done

work=$(mktemp -d)
server_pid=
cleanup() {
    if [ -n "$server_pid" ]; then kill -TERM "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

cat >"$work/scenario.json" <<JSON
{
  "identities": [{"access_key_id": "AKIAFAKEBENCH0000001", "secret_access_key": "bench-secret"}],
  "instances": [{"generate": {"count": $COUNT, "name_prefix": "fleet-", "first_ip": "10.1.0.1",
                              "states": ["running", "running", "running", "stopped"]}}]
}
JSON
mkdir -p "$work/aws" "$work/home"
printf '[profile bench]\nregion = us-east-1\n' >"$work/aws/config"
printf '[bench]\naws_access_key_id = AKIAFAKEBENCH0000001\naws_secret_access_key = bench-secret\n' \
    >"$work/aws/credentials"

"$ENDPOINT_BIN" --scenario "$work/scenario.json" --port 0 >"$work/port.json" &
server_pid=$!
for _ in $(seq 200); do
    grep -q port "$work/port.json" 2>/dev/null && break
    sleep 0.05
done
port=$(sed -n 's/.*"port": *\([0-9]*\).*/\1/p' "$work/port.json")
[ -n "$port" ] || { echo "fake-aws-endpoint did not start" >&2; exit 1; }
url="http://127.0.0.1:$port"

export HOME="$work/home" AWS_CONFIG_FILE="$work/aws/config" AWS_SHARED_CREDENTIALS_FILE="$work/aws/credentials"
export AWS_PROFILE=bench AWS_PAGER="" TARNLINK_HOME="$work/home/velmora"
unset AWS_ACCESS_KEY_ID AWS_SECRET_ACCESS_KEY AWS_SESSION_TOKEN AWS_REGION AWS_DEFAULT_REGION

now_ns() { date +%s%N; }
median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

probe_once() { AWS_ENDPOINT_URL="$url" "$PROBE" discover --profile bench >"$work/probe.json"; }
cli_once() {
    "$AWS" ssm describe-instance-information --endpoint-url "$url" --page-size 50 --output json >"$work/ssm.json"
    "$AWS" ec2 describe-instances --endpoint-url "$url" --page-size 1000 --output json \
        --filters Name=instance-state-name,Values=running,stopped >"$work/ec2.json"
}

# One untimed run of each warms the page cache and checks the answers.
probe_once
cli_once
listed=$(grep -c '"instance_id"' "$work/probe.json")
[ "$listed" -eq "$COUNT" ] || { echo "velmora-probe listed $listed of $COUNT instances" >&2; exit 1; }

probe_ms=()
cli_ms=()
for _ in $(seq "$RUNS"); do
    t0=$(now_ns); probe_once; t1=$(now_ns)
    probe_ms+=($(( (t1 - t0) / 1000000 )))
    t0=$(now_ns); cli_once; t1=$(now_ns)
    cli_ms+=($(( (t1 - t0) / 1000000 )))
done
probe_median=$(printf '%s\n' "${probe_ms[@]}" | median)
cli_median=$(printf '%s\n' "${cli_ms[@]}" | median)

peak_kb=$(AWS_ENDPOINT_URL="$url" /usr/bin/time -v "$PROBE" discover --profile bench 2>&1 >/dev/null |
    sed -n 's/.*Maximum resident set size (kbytes): *//p')

echo "instances:                    $COUNT (SSM pages of 50, EC2 pages of 1000), $RUNS runs"
echo "velmora-probe discover:       median ${probe_median} ms  (runs: ${probe_ms[*]})"
echo "aws ssm + aws ec2 (CLI v2):   median ${cli_median} ms  (runs: ${cli_ms[*]})"
awk -v a="$cli_median" -v b="$probe_median" 'BEGIN { printf "ratio CLI / velmora-probe:    %.1fx\n", a / b }'
echo "velmora-probe peak RSS:       $(( peak_kb / 1024 )) MiB (${peak_kb} kB)"
