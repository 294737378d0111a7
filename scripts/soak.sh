#!/usr/bin/env bash
# Soak: the real zelmord, built with AddressSanitizer + UBSan, polls four
# simulated packs on four buses with a short tick until each pack has been
# polled N times (or M minutes have passed), while its resident memory and
# open descriptors are sampled. Then it is stopped with SIGTERM.
#
#   bus 1  pack 1  healthy
#   bus 2  pack 2  flaky: faulty answers now and then (bad checksum, noise,
#                  split, late, short, another address), and a silence long
#                  enough to go OFFLINE every few minutes
#   bus 3  pack 3  its bus hangs up: the simulator is killed now and then and
#                  a new one is started on the same link path
#   bus 4  pack 4  healthy, anti-theft lock engaged at start
#
# Usage: scripts/soak.sh [options]
#   --polls N       stop when every pack has been polled N times (default 20000)
#   --minutes M     stop after M minutes at the latest (default: no limit)
#   --tick MS       zelmord.tick.ms (default 1)
#   --interval S    seconds between samples (default 5)
#   --warmup S      seconds left out of the flatness check (default 120)
#   --hangup-every S  seconds between hang-ups of bus 3 (default 45)
#   --baud N        the simulated wire's speed (default 9600)
#   --parallel      one polling thread per bus (zelmord.bus.parallel = 1): the
#                   four packs are then polled side by side, about four times
#                   as many polls per hour
#   --dir DIR       working directory, emptied first (default /tmp/zelmor-soak)
#   --no-build      use build-asan/ as it is
#
# Files in DIR: samples.csv (time, RSS, descriptors, polls per pack),
# zelmord.log (INFO, and the polls at DEBUG), zelmord.err (the sanitizers'
# reports), hub.jsonl (device status lists the hub received), summary.txt.
# Exit status: 0 when the daemon stopped cleanly with nothing reported and
# memory and descriptors stayed flat; 1 otherwise; 2 for a usage error.
# JOBS: jobs at once for the build (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
. scripts/lib.sh

command_line="bash scripts/soak.sh${*:+ $*}"
polls=20000
minutes=0
tick=1
interval=5
warmup=120
hangup_every=45
baud=9600
dir=/tmp/zelmor-soak
build=1
parallel=0
# Flatness margins after the warm-up: resident memory may rise by this many
# KiB or this share, whichever is larger; descriptors by this many.
rss_margin_kb=2048
rss_margin_pct=5
fd_margin=1

number() { [[ "$2" =~ ^[0-9]+$ ]] || { echo "soak: $1 needs a whole number, not \"$2\"" >&2; exit 2; }; }
while [ $# -gt 0 ]; do
    case "$1" in
        --polls) number "$1" "${2:-}"; polls=$2; shift 2 ;;
        --minutes) number "$1" "${2:-}"; minutes=$2; shift 2 ;;
        --tick) number "$1" "${2:-}"; tick=$2; shift 2 ;;
        --interval) number "$1" "${2:-}"; interval=$2; shift 2 ;;
        --warmup) number "$1" "${2:-}"; warmup=$2; shift 2 ;;
        --hangup-every) number "$1" "${2:-}"; hangup_every=$2; shift 2 ;;
        --baud) number "$1" "${2:-}"; baud=$2; shift 2 ;;
        --dir) [ -n "${2:-}" ] || usage "--dir needs a directory"; dir=$2; shift 2 ;;
        --no-build) build=0; shift ;;
        --parallel) parallel=1; shift ;;
        -h|--help) usage ;;
        *) usage "unknown option $1" ;;
    esac
done
[ "$interval" -ge 1 ] || interval=1

if [ "$build" = 1 ]; then
    bash scripts/setup.sh
    cmake -S . -B build-asan -DZELMOR_WERROR=ON -DZELMOR_SANITIZE=address >/dev/null
    cmake --build build-asan -j"$JOBS" --target zelmord zelmor-packsim zelmor-hubsim zelmor-boardsim
fi
bin=$top/build-asan/bin
boardsim=$top/build-asan/lib/libzelmor-boardsim.so
for f in "$bin/zelmord" "$bin/zelmor-packsim" "$bin/zelmor-hubsim" "$boardsim"; do
    [ -e "$f" ] || { echo "soak: $f is missing (build build-asan/ first)" >&2; exit 1; }
done

rm -rf "$dir"
mkdir -p "$dir/devices"
dir=$(cd "$dir" && pwd)

# Every process started here is ended on the way out, whatever happens.
helpers=()
daemon_pid=""
cleanup() {
    [ -n "$daemon_pid" ] && kill -KILL "$daemon_pid" 2>/dev/null || true
    for p in "${helpers[@]}" ${bus3_pid:-}; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# --- the hub ----------------------------------------------------------------
# Only the lists with a device object (status changes) are kept.
"$bin/zelmor-hubsim" --port 0 < /dev/null 2> "$dir/hub.err" \
    > >(grep --line-buffered '"type":0,' > "$dir/hub.jsonl") &
helpers+=($!)
listening='Listening on [0-9.]*:\([0-9]*\)'
wait_log 10 "$dir/hub.err" "$listening" ||
    { echo "soak: the hub simulator did not start:" >&2; cat "$dir/hub.err" >&2; exit 1; }
port=$(sed -n "s/.*$listening.*/\\1/p" "$dir/hub.err" | head -n 1)

# --- the packs --------------------------------------------------------------
packsim() {  # bus pack-options...; standard input as given by the caller
    local bus=$1; shift
    exec "$bin/zelmor-packsim" --link "$dir/ttyS$bus" --baud "$baud" "$@" > "$dir/bus$bus.out" 2>&1
}
wait_link() {
    wait_file 10 "$dir/ttyS$1" && return 0
    echo "soak: the pack simulator of bus $1 did not start:" >&2; cat "$dir/bus$1.out" >&2; exit 1
}
packsim 1 --pack addr=1,lock=600 < /dev/null & helpers+=($!)
# The flaky pack takes its faults as commands on standard input.
mkfifo "$dir/bus2.in"
packsim 2 --pack addr=2,lock=600 < "$dir/bus2.in" & helpers+=($!)
exec {flaky}> "$dir/bus2.in"
start_bus3() { packsim 3 --pack addr=3,lock=600 < /dev/null & bus3_pid=$!; }
start_bus3
packsim 4 --pack addr=4,lock=600,antitheft=1 < /dev/null & helpers+=($!)
for b in 1 2 3 4; do wait_link "$b"; done

# --- the daemon -------------------------------------------------------------
write_serialconf "$dir" 1 2 3 4
labels=(Soak1 Soak2 Soak3 Soak4)
for b in 1 2 3 4; do
    write_device "$dir" "${labels[b-1]}" "0x5000000$b" "$b" 600 "/dev/ttyS$b"
done
# INFO and above, and the polls ("Sample device LABEL") and status changes
# of the SouthDevice category at DEBUG: cheap enough to count polls by. Each
# line names its thread, so that a pack's telemetry lines can be told apart
# when the buses are polled side by side.
write_zelmord_conf "$dir" "$port" \
    "zelmord.tick.ms = $tick" \
    "zelmord.bus.parallel = $parallel" \
    "log4cpp.rootCategory = INFO, LOG" \
    "log4cpp.category.SouthDevice = DEBUG" \
    "log4cpp.appender.LOG.layout.ConversionPattern = %d{%H:%M:%S,%l} [%t] %p %c: %m%n"

# A small quarantine: AddressSanitizer's default (256 MiB of freed memory
# held back) would show as growth for a long time before it levels off.
export ASAN_OPTIONS="detect_leaks=1 verify_asan_link_order=0 quarantine_size_mb=4 ${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1 ${UBSAN_OPTIONS:-}"
ZELMOR_BOARDSIM_DEV=$dir/zolio0 ZELMOR_BOARDSIM_LOG=/dev/null LD_PRELOAD=$boardsim \
    "$bin/zelmord" "$dir/zelmord.conf" > "$dir/zelmord.out" 2> "$dir/zelmord.err" &
daemon_pid=$!

# --- the run ----------------------------------------------------------------
faults=("badcrc 1" "noise:6 2" "split:300 2" "otheraddr 1" "late:400 2" "short:5 1" "badcrc 3")
silence_every=300   # seconds between silences of the flaky pack
silence_for=75      # long enough for seven unanswered polls
hangup_gaps=(2 10 25)

echo "time_s,rss_kb,fds,polls_${labels[0]},polls_${labels[1]},polls_${labels[2]},polls_${labels[3]}" > "$dir/samples.csv"
start=$(date +%s)
limit=$((minutes * 60))
next_sample=0; next_fault=7; fault_i=0
next_silence=$silence_every; silence_end=0
next_hangup=$hangup_every; bus3_back=0; hangups=0; hangup_i=0
crashed=0
counts=(0 0 0 0)

count_polls() {
    local out
    out=$(awk -v l="${labels[*]}" '
        BEGIN { n = split(l, name, " "); for (i = 1; i <= n; i++) c[name[i]] = 0 }
        / SouthDevice: Sample device / { c[$NF]++ }
        END { for (i = 1; i <= n; i++) printf "%d ", c[name[i]] }' "$dir/zelmord.log" 2>/dev/null || true)
    [ -n "$out" ] && read -r -a counts <<< "$out"
    return 0
}

echo "Soak: zelmord (AddressSanitizer) pid $daemon_pid, hub port $port, tick $tick ms; files in $dir"
echo "Stopping at $polls polls per pack$([ "$limit" -gt 0 ] && echo " or after $minutes min")."
while :; do
    now=$(( $(date +%s) - start ))
    if ! running "$daemon_pid"; then
        crashed=1
        echo "soak: zelmord ended by itself after $now s" >&2
        break
    fi
    # The flaky pack: a few faulty answers now and then, and a silence.
    if [ "$silence_end" -gt 0 ] && [ "$now" -ge "$silence_end" ]; then
        echo "silent 2 off" >&"$flaky"; silence_end=0
    elif [ "$silence_end" -eq 0 ] && [ "$now" -ge "$next_silence" ]; then
        echo "silent 2 on" >&"$flaky"; silence_end=$((now + silence_for)); next_silence=$((now + silence_every))
    elif [ "$silence_end" -eq 0 ] && [ "$now" -ge "$next_fault" ]; then
        echo "fault 2 ${faults[fault_i % ${#faults[@]}]}" >&"$flaky"
        fault_i=$((fault_i + 1)); next_fault=$((now + 7))
    fi
    # Bus 3 hangs up and comes back at the same path.
    if [ "$bus3_back" -gt 0 ] && [ "$now" -ge "$bus3_back" ]; then
        start_bus3; bus3_back=0; next_hangup=$((now + hangup_every))
    elif [ "$bus3_back" -eq 0 ] && [ "$now" -ge "$next_hangup" ]; then
        kill "$bus3_pid" 2>/dev/null || true
        wait "$bus3_pid" 2>/dev/null || true
        hangups=$((hangups + 1))
        bus3_back=$((now + hangup_gaps[hangup_i % ${#hangup_gaps[@]}])); hangup_i=$((hangup_i + 1))
    fi
    if [ "$now" -ge "$next_sample" ]; then
        rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$daemon_pid/status" 2>/dev/null || true)
        fds=$(ls "/proc/$daemon_pid/fd" 2>/dev/null | wc -l)
        count_polls
        [ -n "$rss" ] && echo "$now,$rss,$fds,${counts[0]},${counts[1]},${counts[2]},${counts[3]}" >> "$dir/samples.csv"
        next_sample=$((now + interval))
        least=${counts[0]}
        for c in "${counts[@]}"; do [ "$c" -lt "$least" ] && least=$c; done
        [ "$least" -ge "$polls" ] && break
        [ "$limit" -gt 0 ] && [ "$now" -ge "$limit" ] && break
    fi
    sleep 1
done
duration=$(( $(date +%s) - start ))

# --- the stop ---------------------------------------------------------------
# The hung-up bus comes back and the flaky pack answers, so that the stop
# finds the ordinary state.
[ "$bus3_back" -gt 0 ] && start_bus3
[ "$silence_end" -gt 0 ] && echo "silent 2 off" >&"$flaky"
status=""
stop_ok=0
if [ "$crashed" = 0 ]; then
    kill -TERM "$daemon_pid"
    if ! wait_gone 60 "$daemon_pid"; then
        echo "soak: zelmord did not stop within 60 s of SIGTERM" >&2
        kill -KILL "$daemon_pid" 2>/dev/null || true
    fi
fi
set +e
wait "$daemon_pid"; status=$?
set -e
daemon_pid=""
[ "$crashed" = 0 ] && [ "$status" = 0 ] && stop_ok=1
sleep 1  # the hub writes the last lists out
count_polls

# --- the summary ------------------------------------------------------------
reports=$(grep -cE 'ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:|SUMMARY: (Address|Leak|UndefinedBehavior)Sanitizer' "$dir/zelmord.err" || true)
eff_warmup=$warmup
[ "$duration" -lt $((warmup * 3)) ] && eff_warmup=$((duration / 3))
series=$(awk -F, -v w="$eff_warmup" -v rm="$rss_margin_kb" -v rp="$rss_margin_pct" -v fm="$fd_margin" '
    BEGIN { n = 0 }
    NR > 1 && $1 >= w { t[n] = $1; r[n] = $2; f[n] = $3; n++ }
    END {
        if (n < 4) { print "samples=" n " rss_flat=0 fds_flat=0"; exit }
        q = int(n / 4); if (q < 1) q = 1
        rmin = rmax = r[0]; fmin = fmax = f[0]
        for (i = 0; i < n; i++) {
            if (r[i] < rmin) rmin = r[i]; if (r[i] > rmax) rmax = r[i]
            if (f[i] < fmin) fmin = f[i]; if (f[i] > fmax) fmax = f[i]
        }
        # Flat: the last quarter of the samples against the first quarter
        # (means for memory, maxima for descriptors: a lost bus has its
        # descriptor closed for a while).
        for (i = 0; i < q; i++) { ra += r[i]; fa = (f[i] > fa ? f[i] : fa) }
        for (i = n - q; i < n; i++) { rb += r[i]; fb = (f[i] > fb ? f[i] : fb) }
        ra /= q; rb /= q
        margin = ra * rp / 100; if (margin < rm) margin = rm
        printf "samples=%d from=%d to=%d rss_first=%d rss_last=%d rss_min=%d rss_max=%d ", n, t[0], t[n-1], r[0], r[n-1], rmin, rmax
        printf "rss_early=%d rss_late=%d rss_growth=%d rss_margin=%d rss_flat=%d ", ra, rb, rb - ra, margin, (rb - ra <= margin)
        printf "fds_first=%d fds_last=%d fds_min=%d fds_max=%d fds_early=%d fds_late=%d fds_flat=%d\n", f[0], f[n-1], fmin, fmax, fa, fb, (fb - fa <= fm)
    }' "$dir/samples.csv")
get() { sed -n "s/.* \{0,1\}$1=\([-0-9]*\).*/\1/p" <<< " $series"; }
# Answered polls: those followed, on the same thread ($2), by the pack's
# telemetry ("Pack: ...").
answered=$(awk -v l="${labels[*]}" '
    BEGIN { n = split(l, name, " ") }
    / SouthDevice: Sample device / { cur[$2] = $NF }
    / SouthDevice: Pack: / { ok[cur[$2]]++ }
    END { for (i = 1; i <= n; i++) printf "%s %d, ", name[i], ok[name[i]] }' "$dir/zelmord.log" | sed 's/, $//')
lost=$(grep -c 'Battery Soak3: bus /dev/ttyS3 lost' "$dir/zelmord.log" || true)
reopened=$(grep -c 'Battery Soak3: bus /dev/ttyS3 reopened' "$dir/zelmord.log" || true)
# Status changes of the flaky pack while it was polled (the stop's own
# OFFLINE reports come after "Stop listening").
changes2() { awk -v s="Device Soak2 $1" '/ main: Stop listening/ { exit } index($0, s) { c++ } END { print c + 0 }' "$dir/zelmord.log"; }
offline2=$(changes2 OFFLINE)
online2=$(changes2 ONLINE)
errors=$(grep -c ' ERROR ' "$dir/zelmord.log" || true)
final_offline=0
for l in "${labels[@]}"; do
    grep "\"label\":\"$l\"" "$dir/hub.jsonl" | tail -n 1 | grep -q '"status":1,' && final_offline=$((final_offline + 1))
done

verdict=PASS
why=()
[ "$crashed" = 1 ] && why+=("zelmord ended by itself")
[ "$crashed" = 0 ] && [ "$stop_ok" = 0 ] && why+=("the stop failed (exit status $status)")
[ "$reports" -gt 0 ] && why+=("$reports sanitizer report lines in $dir/zelmord.err")
for i in 0 1 2 3; do [ "${counts[i]}" -gt 0 ] || why+=("${labels[i]} was never polled"); done
[ "$(get rss_flat)" = 1 ] || why+=("resident memory grew")
[ "$(get fds_flat)" = 1 ] || why+=("open descriptors grew")
[ ${#why[@]} -gt 0 ] && verdict=FAIL

{
    echo "Soak of zelmord (AddressSanitizer + UBSan), $(date -u '+%Y-%m-%d %H:%M UTC')"
    echo "command:   $command_line"
    echo "duration:  ${duration} s ($((duration / 60)) min), tick $tick ms, wire $baud baud"
    echo "polls:     ${labels[0]} ${counts[0]}, ${labels[1]} ${counts[1]} (flaky), ${labels[2]} ${counts[2]} (hangs up), ${labels[3]} ${counts[3]}; target $polls"
    echo "answered:  $answered"
    echo "bus 3:     $hangups hang-ups, $lost logged lost, $reopened reopened"
    echo "flaky:     $fault_i fault bursts, $offline2 times OFFLINE, $online2 times ONLINE"
    echo "log:       $errors ERROR lines"
    echo "warm-up:   first $eff_warmup s left out; $(get samples) samples from $(get from) s to $(get to) s"
    echo "RSS (KiB): first $(get rss_first), last $(get rss_last), min $(get rss_min), max $(get rss_max); first quarter mean $(get rss_early), last quarter mean $(get rss_late), growth $(get rss_growth) (margin $(get rss_margin)): $([ "$(get rss_flat)" = 1 ] && echo flat || echo GROWING)"
    echo "fds:       first $(get fds_first), last $(get fds_last), min $(get fds_min), max $(get fds_max); first quarter max $(get fds_early), last quarter max $(get fds_late): $([ "$(get fds_flat)" = 1 ] && echo flat || echo GROWING)"
    if [ "$crashed" = 1 ]; then
        echo "stop:      none: zelmord ended by itself with exit status $status"
    else
        echo "stop:      SIGTERM, exit status $status; $final_offline of 4 packs last reported OFFLINE to the hub"
    fi
    echo "sanitizer: $reports report lines"
    if [ "$verdict" = PASS ]; then echo "verdict:   PASS"; else echo "verdict:   FAIL: $(printf '%s; ' "${why[@]}" | sed 's/; $//')"; fi
} | tee "$dir/summary.txt"
[ "$verdict" = PASS ]
