#!/bin/sh
# Starts or stops a window manager (openbox) on $DISPLAY for the GUI tests, so that they run as
# on a desktop. A display without one is where JUCE windows can end a process with an X error.
# Used as a CTest fixture: "start <state-dir>" before the GUI tests, "stop <state-dir>" after.
# Never fails the run: no display, no openbox, or a window manager already running (openbox
# then exits at once) all leave things as they are.
set -u
action="${1:-}"
state_dir="${2:-.}"
pid_file="$state_dir/openbox.pid"

case "$action" in
start)
    [ -n "${DISPLAY:-}" ] || { echo "no DISPLAY: no window manager started"; exit 0; }
    command -v openbox >/dev/null 2>&1 || { echo "openbox not installed: no window manager started"; exit 0; }
    mkdir -p "$state_dir"
    openbox --sm-disable >"$state_dir/openbox.log" 2>&1 &
    pid=$!
    sleep 0.5
    if kill -0 "$pid" 2>/dev/null; then
        echo "$pid" >"$pid_file"
        echo "openbox $pid on $DISPLAY"
    else
        echo "openbox did not stay (another window manager?), see $state_dir/openbox.log"
    fi
    ;;
stop)
    if [ -f "$pid_file" ]; then
        kill "$(cat "$pid_file")" 2>/dev/null || true
        rm -f "$pid_file"
    fi
    ;;
*)
    echo "usage: $0 start|stop <state-dir>" >&2
    exit 2
    ;;
esac
exit 0
