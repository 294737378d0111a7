#!/usr/bin/env bash
# The demo in its tmux form, on a terminal of its own, left in each way: with
# `demo.sh stop`, by closing the terminal, and by ending the tmux session.
# Afterwards none of the processes it started may be left, and the daemon
# has stopped on its own terms (its log ends with "DONE").
#   DemoStopTest.sh SOURCE_DIR BIN_DIR
# Exit status 77 (skipped) without tmux or script(1).
set -uo pipefail
src=$1
bin=$2
. "$src/scripts/lib.sh"
for tool in tmux script; do
    command -v "$tool" >/dev/null || { echo "$tool is missing: skipped"; exit 77; }
done

work=$(mktemp -d)
marker="demo-stop-$$-$RANDOM"
# The demo's processes are those that inherited this variable.
export ZELMOR_DEMO_TEST=$marker
export TMUX_TMPDIR=$work/tmux  # a tmux server of the test's own
export DEMO_DIR=$work/demo DEMO_BIN=$bin DEMO_HUB_PORT=$((20000 + RANDOM % 20000))
export TERM=xterm
mkdir -p "$TMUX_TMPDIR"

demo_processes() {
    local f p
    for f in $(grep -lzx "ZELMOR_DEMO_TEST=$marker" /proc/[0-9]*/environ 2>/dev/null); do
        p=${f%/environ}
        echo "${p#/proc/} $(tr '\0' ' ' 2>/dev/null < "$p/cmdline")"
    done
}

started() {
    [ -s "$DEMO_DIR/daemon.pid" ] && [ "$(wc -l < "$DEMO_DIR/pids" 2>/dev/null)" = 6 ] &&
        grep -q "Running the application" "$DEMO_DIR/zelmord.log" 2>/dev/null
}
none_left() { [ -z "$(demo_processes)" ]; }

failed=0
cleanup() {
    local pid
    for pid in $(demo_processes | cut -d' ' -f1); do
        kill -9 "$pid" 2>/dev/null
    done
    rm -rf "$work"
}
trap cleanup EXIT

for way in stop hangup session-end; do
    # script(1) gives the demo a terminal; its input stays open meanwhile.
    rm -f "$work/input"
    mkfifo "$work/input"
    script -qfec "bash $src/scripts/demo.sh" /dev/null < "$work/input" > "$work/terminal.out" 2>&1 &
    terminal=$!
    exec 3> "$work/input"
    if ! wait_until 60 started; then
        echo "FAIL ($way): the demo did not start"
        cat "$DEMO_DIR/zelmord.log" 2>/dev/null | tail -5
        failed=1
        break
    fi
    if [[ "$(demo_processes)" != *"/zelmord "* ]]; then
        echo "FAIL ($way): no zelmord among the demo's processes"
        failed=1
    fi
    case $way in
        stop) bash "$src/scripts/demo.sh" stop ;;
        hangup) kill -KILL "$terminal" ;;  # the terminal goes away
        session-end) tmux kill-session -t zelmor-demo ;;
    esac
    if wait_until 30 none_left; then
        echo "ok ($way): no process of the demo left"
    else
        echo "FAIL ($way): left running:"
        demo_processes
        failed=1
    fi
    if ! tail -n 3 "$DEMO_DIR/zelmord.log" | grep -q "DONE"; then
        echo "FAIL ($way): the daemon's log does not end with DONE:"
        tail -n 3 "$DEMO_DIR/zelmord.log"
        failed=1
    fi
    exec 3>&-
    kill "$terminal" 2>/dev/null
    wait 2>/dev/null
done
exit $failed
