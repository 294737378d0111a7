# shellcheck shell=bash
# Shell functions shared by the scripts (sourced, not run):
#
#   . "$top/scripts/lib.sh"
#
# JOBS: how many jobs a build (cmake --build -j, and ctest -j) runs at once.
# Taken from the environment when set there, else every core (nproc); a value
# that is not a whole number above 0 ends the script when this is sourced.
#
# The script:
#   die MESSAGE...        MESSAGE on standard error, then exit status 1
#   require_root WHY      ends the script unless it runs as root
#   usage [MESSAGE]       MESSAGE and the script's leading comment on
#                         standard error, then exit status 2
# A test configuration (the daemon's files for simulated packs and hub):
#   write_zelmord_conf DIR PORT [LINE...]
#   write_serialconf DIR BUS...
#   write_device DIR LABEL SERIAL ADDRESS THEFT PORT
# Waiting for an event, checked every tenth of a second, at most SECONDS
# (whole seconds) long; status 1 when the time is up:
#   wait_until SECONDS COMMAND...   COMMAND succeeds
#   wait_file SECONDS PATH          PATH exists
#   wait_log SECONDS FILE PATTERN   a line of FILE matches PATTERN (grep)
#   wait_gone SECONDS PID...        every PID has ended
#   running PID                     the process runs (a zombie counts as ended)

# The script's name for its messages (a script may set it before sourcing).
lib_name=${lib_name:-$(basename "$0" .sh)}

die() {  # MESSAGE...
    echo "$lib_name: $*" >&2
    exit 1
}

JOBS=${JOBS:-$(nproc)}
if ! [[ $JOBS =~ ^[1-9][0-9]*$ ]]; then
    echo "$lib_name: JOBS must be a whole number above 0, not \"$JOBS\"" >&2
    exit 2
fi

require_root() {  # WHY: what the script does as root
    [ "$(id -u)" -eq 0 ] || die "must run as root ($1)"
}

usage() {  # [MESSAGE]
    [ $# -eq 0 ] || echo "$lib_name: $*" >&2
    sed -n '2,/^[^#]/{/^#/!q;s/^# \{0,1\}//;p}' "$0" >&2
    exit 2
}

# DIR/zelmord.conf: the hub at 127.0.0.1:PORT and every file in DIR: the
# serial configuration DIR/serialconf.xml, the device files in DIR/devices,
# the status file, the I/O board's device DIR/zolio0, and the log
# DIR/zelmord.log (appender LOG; the caller's lines name its level and
# layout). Each LINE (e.g. "zelmord.tick.ms = 100") is added as it is.
write_zelmord_conf() {  # DIR PORT [LINE...]
    local dir=$1 port=$2
    shift 2
    {
        echo "# Test configuration: every path lives in $dir."
        echo "opxd.host = 127.0.0.1"
        echo "opxd.south.port = $port"
        echo "zelmord.serialconf.file = $dir/serialconf.xml"
        echo "zelmord.device.dir = $dir/devices"
        echo "zelmord.status.file = $dir/status.json"
        echo "ovd.zolio.dev = $dir/zolio0"
        echo "log4cpp.appender.LOG = org.apache.log4j.FileAppender"
        echo "log4cpp.appender.LOG.fileName = $dir/zelmord.log"
        echo "log4cpp.appender.LOG.layout = org.apache.log4j.PatternLayout"
        local line
        for line in "$@"; do
            echo "$line"
        done
    } > "$dir/zelmord.conf"
}

# DIR/serialconf.xml: for each BUS (1 to 4) the port "/dev/ttySBUS" at
# 9600 baud, 8N1, on the device DIR/ttySBUS (a pack simulator's link).
write_serialconf() {  # DIR BUS...
    local dir=$1 bus
    shift
    {
        echo "<serialconfig>"
        for bus in "$@"; do
            echo "  <port name=\"/dev/ttyS$bus\" owner=\"zelmord\" baud=\"9600\" databits=\"8\" parity=\"none\" stopbits=\"1\" device=\"$dir/ttyS$bus\"/>"
        done
        echo "</serialconfig>"
    } > "$dir/serialconf.xml"
}

# DIR/devices/LABEL.xml: one battery's device file.
write_device() {  # DIR LABEL SERIAL ADDRESS THEFT PORT
    mkdir -p "$1/devices"
    cat > "$1/devices/$2.xml" <<XML
<?xml version="1.0"?>
<device>
  <label>$2</label>
  <serial>$3</serial>
  <address>$4</address>
  <theft>$5</theft>
  <serialport><port>$6</port></serialport>
</device>
XML
}

wait_until() {  # SECONDS COMMAND...
    local tenths=$(($1 * 10))
    shift
    until "$@"; do
        [ "$tenths" -le 0 ] && return 1
        sleep 0.1
        tenths=$((tenths - 1))
    done
}

wait_file() {  # SECONDS PATH
    wait_until "$1" test -e "$2"
}

wait_log() {  # SECONDS FILE PATTERN
    wait_until "$1" grep -q -- "$3" "$2" 2>/dev/null
}

running() {  # PID
    local state
    state=$(awk '/^State:/ { print $2 }' "/proc/$1/status" 2>/dev/null || true)
    [ -n "$state" ] && [ "$state" != Z ]
}

lib_none_alive() {  # PID...
    local pid
    for pid in "$@"; do
        running "$pid" && return 1
    done
    return 0
}

wait_gone() {  # SECONDS PID...
    local seconds=$1
    shift
    wait_until "$seconds" lib_none_alive "$@"
}
