#!/usr/bin/env bash
# `velmora tunnel port NAME` against the real app (offscreen, the stand-in tools, the fake endpoint on
# loopback) with that tunnel running: the whole command, from its spawn to its exit, R times; each run's time
# on its own line, then the median and the 90th percentile. A prompt or a script loop pays exactly this.
# Usage: bench/cli_port.sh [build dir] [runs=50]
set -euo pipefail
BUILD=$(cd "${1:-$(dirname "$0")/../build}" && pwd)
RUNS=${2:-50}
exec python3 - "$BUILD" "$RUNS" <<'PY'
import json, os, shutil, signal, socket, statistics, subprocess, sys, tempfile, time

build, runs = sys.argv[1], int(sys.argv[2])
work = tempfile.mkdtemp(prefix="velmora-cli-bench-")
procs = []
try:
    with open(os.path.join(work, "scenario.json"), "w") as f:
        json.dump({"identities": [{"access_key_id": "AKIAFAKEBENCHCLI0001", "secret_access_key": "bench"}],
                   "instances": [{"id": "i-0bench000000000001", "name": "bench-host"}]}, f)
    endpoint = subprocess.Popen([os.path.join(build, "fake-bin", "fake-aws-endpoint"), "--scenario",
                                 os.path.join(work, "scenario.json")], stdout=subprocess.PIPE, text=True)
    procs.append(endpoint)
    port = None
    for line in endpoint.stdout:
        if '"port"' in line:
            port = int("".join(c for c in line.split('"port"')[1] if c.isdigit()))
            break
    os.makedirs(os.path.join(work, "home", ".aws"))
    with open(os.path.join(work, "home", ".aws", "config"), "w") as f:
        f.write("[profile bench]\nregion = eu-west-1\n")
    with open(os.path.join(work, "home", ".aws", "credentials"), "w") as f:
        f.write("[bench]\naws_access_key_id = AKIAFAKEBENCHCLI0001\naws_secret_access_key = bench\n")
    os.makedirs(os.path.join(work, "bin"))
    for tool in ("aws", "session-manager-plugin"):
        os.symlink(os.path.join(build, "fake-bin", tool), os.path.join(work, "bin", tool))
    s = socket.socket(); s.bind(("127.0.0.1", 0)); local_port = s.getsockname()[1]; s.close()
    os.makedirs(os.path.join(work, "support"))
    with open(os.path.join(work, "support", "config.json"), "w") as f:
        json.dump({"version": 2, "last_profile": "bench", "profiles": {"bench": {"tunnels": [
            {"id": "t-bench", "name": "orders-db", "target_instance": "i-0bench000000000001",
             "remote_port": 5432, "local_port": local_port, "autostart": True}]}}}, f)
    env = dict(os.environ, HOME=os.path.join(work, "home"), TARNLINK_HOME=os.path.join(work, "support"),
               QT_QPA_PLATFORM="offscreen", AWS_ENDPOINT_URL=f"http://127.0.0.1:{port}",
               PATH=os.path.join(work, "bin") + ":/usr/bin:/bin", FAKE_AWS_DIE_WITH_PARENT="1")
    app = subprocess.Popen([os.path.join(build, "src", "app", "velmora")], env=env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    procs.append(app)
    command = [os.path.join(build, "src", "app", "velmora"), "tunnel", "port", "orders-db"]
    deadline = time.monotonic() + 60
    while subprocess.run(command, env=env, capture_output=True).returncode != 0:
        if time.monotonic() > deadline:
            sys.exit("the tunnel did not come up")
        time.sleep(0.05)
    took = []
    for run in range(runs):
        start = time.perf_counter()
        done = subprocess.run(command, env=env, capture_output=True, text=True)
        took.append((time.perf_counter() - start) * 1000)
        assert done.returncode == 0 and done.stdout == f"{local_port}\n", done
        print(f"run {run + 1}: {took[-1]:.1f} ms")
    took.sort()
    print(f"velmora tunnel port: median {statistics.median(took):.1f} ms, "
          f"p90 {took[int(len(took) * 0.9) - 1]:.1f} ms over {runs} runs")
finally:
    for p in reversed(procs):
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(20)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
    shutil.rmtree(work, ignore_errors=True)
PY
