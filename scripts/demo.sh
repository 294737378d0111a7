#!/usr/bin/env bash
# The daemon's whole job on simulators, in a tmux session:
#   bus 1 (/dev/ttyS1): packs at addresses 1 (answers) and 2 (anti-theft lock engaged)
#   bus 2 (/dev/ttyS2): pack at address 3, which comes and goes
#   the hub simulator's live view, the I/O board's LEDs, the daemon's log,
#   and `zelmorctl status`, the technician's first look, refreshed every 2 s.
# Usage: scripts/demo.sh [stop|config]
#   stop: ends every process the demo started (also from another terminal).
#   config: only writes the demo's configuration into DEMO_DIR and exits.
# Without a terminal (or with DEMO_SECONDS set) it runs without tmux for
# DEMO_SECONDS seconds (default 60) and prints what the hub receives.
# DEMO_BIN: a directory of programs already built (<build>/bin, its libraries
# in <build>/lib); nothing is installed or built then. JOBS: jobs at once for
# the build (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
. scripts/lib.sh
case "${1:-}" in
    ""|stop|config) ;;
    -h|--help) usage ;;
    *) usage "unknown argument \"$1\"" ;;
esac
demo=${DEMO_DIR:-/tmp/zelmor-demo}
session=zelmor-demo
port=${DEMO_HUB_PORT:-50000}

# Every process the demo starts is listed in $demo/pids, one "PID START" a
# line (START: its start time in clock ticks after boot, so that a number
# that now belongs to another process is left alone). In tmux each pane's
# process is the leader of the pane's process group, and the group goes with
# it (the status loop's `sleep`, for one).
record_pid() {  # PID FILE in $demo
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
    stat=${stat##*) }
    set -- "$1" "$2" $stat
    echo "$1 ${22}" >> "$demo/$2"
}
# The same from inside a pane's shell, for itself (and what it then execs):
# in_pane FILE COMMAND gives the pane's command line: a shell that lists
# itself in FILE, then runs COMMAND (which may exec its program).
record_self() {  # FILE in $demo
    echo "s=\$(cat /proc/\$\$/stat); s=\${s##*) }; set -- \$s; echo \"\$\$ \${20}\" >> $demo/$1"
}
in_pane() {  # FILE COMMAND
    echo "exec sh -c '$(record_self "$1"); $2'"
}

ours() {  # PID START: the listed process still runs
    local start=$2 stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    stat=${stat##*) }
    set -- $stat
    [ "${20}" = "$start" ] && [ "$1" != Z ]
}

signal_ours() {  # SIGNAL PID START
    ours "$2" "$3" || return 0
    if [ "$(ps -o pgid= -p "$2" | tr -d ' ')" = "$2" ]; then
        kill -s "$1" -- "-$2" 2>/dev/null || true
    else
        kill -s "$1" "$2" 2>/dev/null || true
    fi
}

none_ours() {  # PID START...: none of the listed processes runs
    while [ $# -ge 2 ]; do
        ours "$1" "$2" && return 1
        shift 2
    done
    return 0
}

# Ends what the demo started: the daemon first, so that the hub sees its
# devices go OFFLINE (its stop waits a second per device), then the rest;
# whatever has not ended after a while is killed. Then the tmux session.
stop_demo() {
    local list=() daemon=()
    if [ -f "$demo/pids" ]; then
        read -r -a list <<< "$(tr '\n' ' ' < "$demo/pids")"
        rm -f "$demo/pids"
    fi
    if [ -f "$demo/daemon.pid" ]; then
        read -r -a daemon < "$demo/daemon.pid"
        rm -f "$demo/daemon.pid"
    fi
    if [ ${#daemon[@]} -eq 2 ]; then
        signal_ours TERM "${daemon[@]}"
        wait_until 15 none_ours "${daemon[@]}" || signal_ours KILL "${daemon[@]}"
    fi
    local i
    for ((i = 0; i + 1 < ${#list[@]}; i += 2)); do
        signal_ours TERM "${list[$i]}" "${list[$((i + 1))]}"
    done
    if [ ${#list[@]} -gt 0 ] && ! wait_until 3 none_ours "${list[@]}"; then
        for ((i = 0; i + 1 < ${#list[@]}; i += 2)); do
            signal_ours KILL "${list[$i]}" "${list[$((i + 1))]}"
        done
    fi
    tmux kill-session -t "$session" 2>/dev/null || true
}

if [ "${1:-}" = "stop" ]; then
    stop_demo
    exit 0
fi

write_config() {
    write_zelmord_conf "$demo" "$port" \
        "# A 100 ms loop tick instead of one second: each pack is polled every 3 s." \
        "zelmord.tick.ms = 100" \
        "log4cpp.rootCategory = DEBUG, LOG" \
        "log4cpp.appender.LOG.layout.ConversionPattern = %d{%H:%M:%S,%l} %-5p %c: %m%n"
    write_serialconf "$demo" 1 2
    write_device "$demo" Alpha 0x10000001 1 600 /dev/ttyS1
    write_device "$demo" Bravo 0x10000002 2 600 /dev/ttyS1
    write_device "$demo" Charlie 0x10000003 3 600 /dev/ttyS2
}

if [ "${1:-}" = "config" ]; then
    mkdir -p "$demo/devices"
    write_config
    exit 0
fi

if [ -n "${DEMO_BIN:-}" ]; then
    bin=$(cd "$DEMO_BIN" && pwd)
else
    bash scripts/setup.sh
    cmake -S . -B build -DZELMOR_WERROR=ON >/dev/null
    cmake --build build -j"$JOBS" --target zelmord zelmorctl zelmor-hubsim zelmor-packsim zelmor-boardsim zelmor-boardview
    bin=$top/build/bin
fi
lib=$(dirname "$bin")/lib

stop_demo  # a demo still running from before
rm -rf "$demo"
mkdir -p "$demo/devices"
write_config

bus1="$bin/zelmor-packsim --baud 9600 --link $demo/ttyS1 --pack addr=1,lock=600 --pack addr=2,lock=300,antitheft=1"
bus2="$bin/zelmor-packsim --baud 9600 --link $demo/ttyS2 --pack addr=3,lock=600,cycle=60:100"
board_env="ZELMOR_BOARDSIM_DEV=$demo/zolio0 ZELMOR_BOARDSIM_LOG=$demo/board.log"
daemon="until [ -e $demo/ttyS1 ] && [ -e $demo/ttyS2 ]; do sleep 0.2; done; \
exec env $board_env LD_PRELOAD=$lib/libzelmor-boardsim.so $bin/zelmord $demo/zelmord.conf"

ctl="$bin/zelmorctl status --config $demo/zelmord.conf"
status_loop="while :; do out=\$($ctl 2>&1); clear; echo \"\$ zelmorctl status\"; echo \"\$out\"; sleep 2; done"

if [ -t 1 ] && [ -z "${DEMO_SECONDS:-}" ]; then
    # Laid out for the terminal at hand (80x24 at least): the window "view"
    # holds the hub's table (type a device's number and Enter for its
    # details) above the technician's `zelmorctl status`; the window
    # "board" the LED pairs beside the daemon's log.
    cols=$(tput cols 2>/dev/null || echo 80)
    lines=$(tput lines 2>/dev/null || echo 24)
    # Each pane lists its process; closing the session alone would not end
    # the daemon (it takes SIGHUP as the signal to reopen its log files).
    tmux new-session -d -s "$session" -x "$cols" -y "$lines" -n view \
        "$(in_pane pids "exec $bin/zelmor-hubsim --port $port --live")"
    tmux split-window -t "$session:view" -v -l 8 "$(in_pane pids "$status_loop")"
    tmux new-window -d -t "$session" -n board "$(in_pane pids "exec $bin/zelmor-boardview $demo/board.log")"
    tmux split-window -d -t "$session:board" -h -l 80% "$(in_pane pids "exec tail -F $demo/zelmord.log")"
    tmux new-window -d -t "$session" -n buses "$(in_pane pids "exec $bus1 --trace")"
    tmux split-window -t "$session:buses" -v "$(in_pane pids "exec $bus2 --trace")"
    tmux new-window -d -t "$session" -n daemon "$(in_pane daemon.pid "$daemon")"
    tmux select-window -t "$session:view"
    tmux select-pane -t "$session:view.0"
    echo "Demo in tmux session '$session' (windows: view, board, buses, daemon). Files in $demo."
    echo "Leaving it (Ctrl-b d), closing the terminal or 'bash scripts/demo.sh stop' ends it all."
    # However the session is left, what the demo started ends with it: a
    # closed terminal hangs up this script and its tmux client.
    trap 'stop_demo >/dev/null 2>&1 || true; exit 0' HUP INT TERM
    tmux attach -t "$session" || true
    stop_demo
    exit 0
fi

# No terminal: run for a while and show what the hub receives.
seconds=${DEMO_SECONDS:-60}
trap 'stop_demo; exit 130' HUP INT TERM
$bus1 < /dev/null > "$demo/bus1.out" 2>&1 & record_pid $! pids
$bus2 < /dev/null > "$demo/bus2.out" 2>&1 & record_pid $! pids
"$bin/zelmor-hubsim" --port "$port" < /dev/null > "$demo/hub.jsonl" 2> "$demo/hub.err" & record_pid $! pids
sh -c "$daemon" & record_pid $! daemon.pid
echo "Running for $seconds s; files in $demo (hub.jsonl: what the hub received)."
sleep "$seconds"
echo "\$ zelmorctl status"
$ctl || true
stop_demo
trap - HUP INT TERM
wait 2>/dev/null || true
echo "Status changes seen by the hub:"
grep '"type":0' "$demo/hub.jsonl" | grep -o '"label":"[^"]*".*"status":[0-9]' | sed 's/,.*"status"/ status/' || true
echo "LED records written: $(wc -l < "$demo/board.log" 2>/dev/null || echo 0)"
