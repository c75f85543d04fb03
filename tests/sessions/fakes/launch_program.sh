#!/bin/bash
# Stands in for macOS's /usr/bin/open and /usr/bin/osascript in tests: records how it was called and
# answers the way its environment asks.
#   FAKE_LAUNCH_RECORD_DIR   write "$0" and every argument, each ended by a NUL byte, to DIR/<pid>.args
#   FAKE_LAUNCH_STDERR       text for standard error
#   FAKE_LAUNCH_EXIT         exit status (default 0)
#   FAKE_LAUNCH_HANG=1       never answer (for FAKE_LAUNCH_HANG_SECONDS, default 300)
#   FAKE_LAUNCH_KILL_SELF=1  end by SIGKILL instead of exiting
if [ -n "${FAKE_LAUNCH_RECORD_DIR:-}" ]; then
    printf '%s\0' "$0" "$@" > "$FAKE_LAUNCH_RECORD_DIR/$$.args"
fi
if [ -n "${FAKE_LAUNCH_STDERR:-}" ]; then
    printf '%s' "$FAKE_LAUNCH_STDERR" >&2
fi
if [ "${FAKE_LAUNCH_HANG:-}" = 1 ]; then
    exec /bin/sleep "${FAKE_LAUNCH_HANG_SECONDS:-300}"
fi
if [ "${FAKE_LAUNCH_KILL_SELF:-}" = 1 ]; then
    kill -KILL $$
fi
exit "${FAKE_LAUNCH_EXIT:-0}"
