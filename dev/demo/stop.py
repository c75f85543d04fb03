"""Ends what a demo run started, however the app ended: SIGTERM first, SIGKILL for what is left after the grace.

Usage: stop.py --runtime-file FILE --fake-bin DIR [--grace SECONDS] [--app PID] [PID...]

--app: the app, ended first and waited for, so that it has stopped its own tunnels (or died trying) before the
runtime file is read. Then, together with the other PIDs (the demo's helpers), every tunnel process group that
the runtime file names and that still looks like ours: its leader alive, leading its own group, and running the
stand-in aws from DIR with a session to the recorded local port. After a crash nothing else would end them, and
they would keep their ports once the demo's folder is gone.
"""
import argparse
import json
import os
import signal
import subprocess
import sys
import time

POLL_SECONDS = 0.05


def process_info(pid):
    """(state, process group id, command line) of a live process, or None once it has ended (zombies too)."""
    try:
        out = subprocess.run(["ps", "-p", str(pid), "-o", "stat=", "-o", "pgid=", "-o", "args="],
                             capture_output=True, text=True, check=False).stdout.strip()
    except OSError:
        return None
    fields = out.split(None, 2)
    if len(fields) < 3 or fields[0].startswith("Z"):
        return None
    return fields[0], int(fields[1]), fields[2]


def group_alive(pgid):
    """Whether any process of the group has not ended."""
    out = subprocess.run(["ps", "-A", "-o", "pgid=", "-o", "stat="], capture_output=True, text=True,
                         check=False).stdout
    for line in out.splitlines():
        fields = line.split()
        if len(fields) == 2 and fields[0] == str(pgid) and not fields[1].startswith("Z"):
            return True
    return False


def recorded_tunnels(runtime_file):
    """(pid, local port) of every entry of the runtime file; none when it is missing or damaged."""
    try:
        with open(runtime_file, encoding="utf-8") as handle:
            tunnels = json.load(handle).get("tunnels", {})
    except (OSError, ValueError, AttributeError):
        return []
    entries = []
    for entry in tunnels.values() if isinstance(tunnels, dict) else []:
        pid = entry.get("pid") if isinstance(entry, dict) else None
        port = entry.get("local_port", 0)
        if isinstance(pid, int) and not isinstance(pid, bool) and pid > 1:
            entries.append((pid, port if isinstance(port, int) else 0))
    return entries


def looks_like_our_tunnel(pid, port, fake_bin):
    # A recorded id alone proves nothing: the system may have given it to another program since.
    info = process_info(pid)
    if info is None:
        return False
    _, pgid, command = info
    return (pgid == pid and command.startswith(os.path.join(fake_bin, "aws") + " ")
            and "start-session" in command and (port == 0 or f'"{port}"' in command))


def end(targets, grace):
    """Sends SIGTERM to each (kill function, alive function), then SIGKILL to those still alive after `grace`."""
    for kill, _ in targets:
        kill(signal.SIGTERM)
    deadline = time.monotonic() + grace
    while time.monotonic() < deadline and any(alive() for _, alive in targets):
        time.sleep(POLL_SECONDS)
    for kill, alive in targets:
        if alive():
            kill(signal.SIGKILL)


def signaller(send, target):
    def kill(number):
        try:
            send(target, number)
        except (ProcessLookupError, PermissionError):
            pass
    return kill


def process_target(pid):
    return signaller(os.kill, pid), lambda: process_info(pid) is not None


def group_target(pgid):
    return signaller(os.killpg, pgid), lambda: group_alive(pgid)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runtime-file", required=True)
    parser.add_argument("--fake-bin", required=True)
    parser.add_argument("--grace", type=float, default=3.0)
    parser.add_argument("--app", type=int)
    parser.add_argument("pids", type=int, nargs="*")
    args = parser.parse_args()

    if args.app is not None and process_info(args.app) is not None:
        end([process_target(args.app)], args.grace)
        deadline = time.monotonic() + args.grace
        while time.monotonic() < deadline and process_info(args.app) is not None:
            time.sleep(POLL_SECONDS)
    targets = [process_target(pid) for pid in args.pids]
    tunnels = [pid for pid, port in recorded_tunnels(args.runtime_file)
               if looks_like_our_tunnel(pid, port, os.path.abspath(args.fake_bin))]
    for pid in tunnels:
        print(f"demo: ending the tunnel process group {pid} the app left behind", file=sys.stderr)
    end(targets + [group_target(pid) for pid in tunnels], args.grace)


if __name__ == "__main__":
    main()
