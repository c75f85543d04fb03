#!/usr/bin/env bash
# Wall time of `velmora-probe whoami` next to `aws sts get-caller-identity` (Debian's /usr/bin/aws) for the same
# profile against the fake AWS endpoint on loopback. Prints the median of N runs (default 9) and the ratio.
# Usage: bench/whoami_vs_cli.sh [build-dir] [runs]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}
RUNS=${2:-9}
PROBE=$BUILD/tools/velmora_probe/velmora-probe
ENDPOINT=$BUILD/fake-bin/fake-aws-endpoint
CLI=/usr/bin/aws

now_ns() { date +%s%N; }
median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

work=$(mktemp -d)
server_pid=
cleanup() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

cat >"$work/scenario.json" <<'JSON'
{"identities": [{"access_key_id": "AKIDBENCHWHOAMI", "secret_access_key": "bench-secret",
                 "arn": "arn:aws:iam::111122223333:user/bench", "account": "111122223333"}],
 "instances": []}
JSON
printf '[profile bench]\nregion = us-east-1\n' >"$work/config"
printf '[bench]\naws_access_key_id = AKIDBENCHWHOAMI\naws_secret_access_key = bench-secret\n' >"$work/credentials"

"$ENDPOINT" --scenario "$work/scenario.json" --port 0 >"$work/port" &
server_pid=$!
for _ in $(seq 100); do
    grep -q port "$work/port" 2>/dev/null && break
    sleep 0.05
done
port=$(sed -E 's/[^0-9]*([0-9]+).*/\1/' "$work/port")
url=http://127.0.0.1:$port

export HOME=$work AWS_CONFIG_FILE=$work/config AWS_SHARED_CREDENTIALS_FILE=$work/credentials AWS_PAGER=""
export AWS_EC2_METADATA_DISABLED=true

time_runs() {
    local t0 t1
    for _ in $(seq "$RUNS"); do
        t0=$(now_ns)
        "$@" >/dev/null
        t1=$(now_ns)
        echo $(( (t1 - t0) / 1000 ))
    done | median
}

probe_us=$(AWS_ENDPOINT_URL=$url time_runs "$PROBE" whoami --profile bench)
cli_us=$(time_runs "$CLI" sts get-caller-identity --profile bench --endpoint-url "$url" --output json)
echo "velmora-probe whoami:        median $(( ${probe_us%.*} / 1000 )) ms over $RUNS runs"
echo "aws sts get-caller-identity: median $(( ${cli_us%.*} / 1000 )) ms over $RUNS runs"
awk -v a="$cli_us" -v b="$probe_us" 'BEGIN {printf "ratio (aws / velmora-probe): %.1f\n", a / b}'
