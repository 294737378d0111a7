#!/usr/bin/env bash
# The daemon's whole job on simulators, in a tmux session:
#   bus 1 (/dev/ttyS1): packs at addresses 1 (answers) and 2 (anti-theft lock engaged)
#   bus 2 (/dev/ttyS2): pack at address 3, which comes and goes
#   the hub simulator's live view, the I/O board's LEDs, the daemon's log,
#   and `zelmorctl status`, the technician's first look, refreshed every 2 s.
# Usage: scripts/demo.sh [stop|config]
#   config: only writes the demo's configuration into DEMO_DIR and exits.
# Without a terminal (or with DEMO_SECONDS set) it runs without tmux for
# DEMO_SECONDS seconds (default 60) and prints what the hub receives.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
demo=${DEMO_DIR:-/tmp/zelmor-demo}
session=zelmor-demo
port=${DEMO_HUB_PORT:-50000}

if [ "${1:-}" = "stop" ]; then
    tmux kill-session -t "$session" 2>/dev/null || true
    [ -f "$demo/pids" ] && xargs -r kill < "$demo/pids" 2>/dev/null || true
    rm -f "$demo/pids"
    exit 0
fi

write_config() {

cat > "$demo/zelmord.conf" <<CONF
# Demo configuration: every path lives in $demo.
opxd.host = 127.0.0.1
opxd.south.port = $port
zelmord.serialconf.file = $demo/serialconf.xml
zelmord.device.dir = $demo/devices
ovd.zolio.dev = $demo/zolio0
zelmord.status.file = $demo/status.json
# A 100 ms loop tick instead of one second: each pack is polled every 3 s.
zelmord.tick.ms = 100
log4cpp.rootCategory = DEBUG, LOG
log4cpp.appender.LOG = org.apache.log4j.FileAppender
log4cpp.appender.LOG.fileName = $demo/zelmord.log
log4cpp.appender.LOG.layout = org.apache.log4j.PatternLayout
log4cpp.appender.LOG.layout.ConversionPattern = %d{%H:%M:%S,%l} %-5p %c: %m%n
CONF

cat > "$demo/serialconf.xml" <<XML
<serialconfig>
  <port name="/dev/ttyS1" owner="zelmord" baud="9600" databits="8" parity="none" stopbits="1" device="$demo/ttyS1"/>
  <port name="/dev/ttyS2" owner="zelmord" baud="9600" databits="8" parity="none" stopbits="1" device="$demo/ttyS2"/>
</serialconfig>
XML

device() {  # label serial address theft port
    cat > "$demo/devices/$1.xml" <<XML
<?xml version="1.0"?>
<device>
  <label>$1</label>
  <serial>$2</serial>
  <address>$3</address>
  <theft>$4</theft>
  <serialport><port>$5</port></serialport>
</device>
XML
}
device Alpha 0x10000001 1 600 /dev/ttyS1
device Bravo 0x10000002 2 600 /dev/ttyS1
device Charlie 0x10000003 3 600 /dev/ttyS2
}

if [ "${1:-}" = "config" ]; then
    mkdir -p "$demo/devices"
    write_config
    exit 0
fi

bash scripts/setup.sh
cmake -S . -B build -DZELMOR_WERROR=ON >/dev/null
cmake --build build -j"$(nproc)" --target zelmord zelmorctl zelmor-hubsim zelmor-packsim zelmor-boardsim zelmor-boardview
bin=$top/build/bin

tmux kill-session -t "$session" 2>/dev/null || true
[ -f "$demo/pids" ] && { xargs -r kill < "$demo/pids" 2>/dev/null || true; }
rm -rf "$demo"
mkdir -p "$demo/devices"
write_config

bus1="$bin/zelmor-packsim --baud 9600 --link $demo/ttyS1 --pack addr=1,lock=600 --pack addr=2,lock=300,antitheft=1"
bus2="$bin/zelmor-packsim --baud 9600 --link $demo/ttyS2 --pack addr=3,lock=600,cycle=60:100"
board_env="ZELMOR_BOARDSIM_DEV=$demo/zolio0 ZELMOR_BOARDSIM_LOG=$demo/board.log"
daemon="until [ -e $demo/ttyS1 ] && [ -e $demo/ttyS2 ]; do sleep 0.2; done; \
exec env $board_env LD_PRELOAD=$top/build/lib/libzelmor-boardsim.so $bin/zelmord $demo/zelmord.conf"

ctl="$bin/zelmorctl status --config $demo/zelmord.conf"
status_loop="while :; do out=\$($ctl 2>&1); clear; echo \"\$ zelmorctl status\"; echo \"\$out\"; sleep 2; done"

if [ -t 1 ] && [ -z "${DEMO_SECONDS:-}" ]; then
    # Laid out for the terminal at hand (80x24 at least): the window "view"
    # holds the hub's table (type a device's number and Enter for its
    # details) above the technician's `zelmorctl status`; the window
    # "board" the LED pairs beside the daemon's log.
    cols=$(tput cols 2>/dev/null || echo 80)
    lines=$(tput lines 2>/dev/null || echo 24)
    tmux new-session -d -s "$session" -x "$cols" -y "$lines" -n view "$bin/zelmor-hubsim --port $port --live"
    tmux split-window -t "$session:view" -v -l 8 "sh -c '$status_loop'"
    tmux new-window -d -t "$session" -n board "$bin/zelmor-boardview $demo/board.log"
    tmux split-window -d -t "$session:board" -h -l 80% "tail -F $demo/zelmord.log"
    tmux new-window -d -t "$session" -n buses "$bus1 --trace"
    tmux split-window -t "$session:buses" -v "$bus2 --trace"
    tmux new-window -d -t "$session" -n daemon "sh -c '$daemon'"
    tmux select-window -t "$session:view"
    tmux select-pane -t "$session:view.0"
    echo "Demo in tmux session '$session' (windows: view, board, buses, daemon). Files in $demo."
    echo "Leave with Ctrl-b d; end with: bash scripts/demo.sh stop"
    exec tmux attach -t "$session"
fi

# No terminal: run for a while and show what the hub receives.
seconds=${DEMO_SECONDS:-60}
$bus1 < /dev/null > "$demo/bus1.out" 2>&1 & echo $! >> "$demo/pids"
$bus2 < /dev/null > "$demo/bus2.out" 2>&1 & echo $! >> "$demo/pids"
"$bin/zelmor-hubsim" --port "$port" < /dev/null > "$demo/hub.jsonl" 2> "$demo/hub.err" & echo $! >> "$demo/pids"
sh -c "$daemon" & daemon_pid=$!
echo "Running for $seconds s; files in $demo (hub.jsonl: what the hub received)."
sleep "$seconds"
echo "\$ zelmorctl status"
$ctl || true
# The daemon first, so that the hub sees its devices go OFFLINE.
kill "$daemon_pid" 2>/dev/null || true
wait "$daemon_pid" || true
xargs -r kill < "$demo/pids" 2>/dev/null || true
rm -f "$demo/pids"
sleep 1
echo "Status changes seen by the hub:"
grep '"type":0' "$demo/hub.jsonl" | grep -o '"label":"[^"]*".*"status":[0-9]' | sed 's/,.*"status"/ status/' || true
echo "LED records written: $(wc -l < "$demo/board.log" 2>/dev/null || echo 0)"
