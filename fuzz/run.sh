#!/usr/bin/env bash
# Builds every fuzz target with clang (standalone, in build-fuzz/) and runs
# each one for SECONDS (default 30) on a scratch copy of its seed corpus, so
# that the seeds in fuzz/corpus/ stay as they are. Fails when a target finds
# anything (crash, failed check, sanitizer report, leak, time-out, memory
# blow-up); its reproducer and log are then kept in the scratch directory,
# outside the repository, and the report names them.
#
#   fuzz/run.sh [SECONDS]
#
# Environment: ZELMOR_FUZZ_BUILD (build directory, default <root>/build-fuzz),
# ZELMOR_FUZZ_KEEP=1 (keep the scratch directory after a clean run too),
# ZELMOR_FUZZ_TARGETS (space-separated subset of the targets to run),
# JOBS (jobs at once for the build, default: every core).
set -euo pipefail

seconds=${1:-30}
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
    echo "usage: $0 [SECONDS]   (a whole number of seconds per target, default 30)" >&2
    exit 2
fi

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
lib_name=fuzz
. "$root/scripts/lib.sh"
build=${ZELMOR_FUZZ_BUILD:-$root/build-fuzz}

for tool in clang clang++ cmake; do
    if ! command -v "$tool" >/dev/null; then
        echo "fuzz: $tool not found (Debian: apt-get install clang cmake)" >&2
        exit 2
    fi
done

echo "fuzz: configuring and building in $build"
cmake -S "$root/fuzz" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DZELMOR_WERROR=ON >/dev/null
cmake --build "$build" -j"$JOBS" >/dev/null

if [[ -n ${ZELMOR_FUZZ_TARGETS:-} ]]; then
    read -r -a targets <<<"$ZELMOR_FUZZ_TARGETS"
else
    mapfile -t targets <"$build/fuzz-targets.txt"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/zelmor-fuzz.XXXXXX")
echo "fuzz: $seconds s per target; scratch directory $work"

stat_of() { # stat name, log file
    sed -n "s/^stat::$1: *//p" "$2" | tail -n 1
}

clean=0
found=()
for t in "${targets[@]}"; do
    [[ -n $t ]] || continue
    bin=$build/$t
    seeds=$root/fuzz/corpus/$t
    if [[ ! -x $bin || ! -d $seeds ]]; then
        echo "fuzz: $t: no program $bin or no seed corpus $seeds" >&2
        found+=("$t")
        continue
    fi
    dir=$work/$t
    mkdir -p "$dir/corpus" "$dir/findings"
    cp -R "$seeds/." "$dir/corpus/"
    status=0
    "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$dir/findings/" "$dir/corpus" >"$dir/log" 2>&1 || status=$?
    execs=$(stat_of number_of_executed_units "$dir/log")
    rss=$(stat_of peak_rss_mb "$dir/log")
    cov=$(grep -Eo 'cov: [0-9]+ ft: [0-9]+' "$dir/log" | tail -n 1 || true)
    corpus=$(find "$dir/corpus" -type f | wc -l)
    shopt -s nullglob
    artifacts=("$dir"/findings/*)
    shopt -u nullglob
    if [[ $status -eq 0 && ${#artifacts[@]} -eq 0 ]]; then
        printf '%-22s ok        %10s runs  %-18s corpus %4s  rss %s MB\n' "$t" "${execs:-?}" "${cov:-cov: ?}" \
            "$corpus" "${rss:-?}"
        clean=$((clean + 1))
    else
        printf '%-22s FINDING   %10s runs  (exit status %d)\n' "$t" "${execs:-?}" "$status"
        for a in "${artifacts[@]}"; do
            echo "    reproducer: $a ($(stat -c %s "$a") bytes; rerun: $bin $a)"
        done
        echo "    log: $dir/log; report:"
        # From the first report line to the end of the stack.
        awk '/check failed|ERROR: |WARNING: |runtime error|SUMMARY/ { on = 1 }
             /^(Base64:|stat::)/ { on = 0 }
             on { print "      " $0 }' "$dir/log" | head -n 60
        found+=("$t")
    fi
done

echo "fuzz: ${#targets[@]} targets, $clean clean, ${#found[@]} with findings${found:+: ${found[*]}}"
if [[ ${#found[@]} -gt 0 ]]; then
    echo "fuzz: findings kept in $work"
    exit 1
fi
if [[ ${ZELMOR_FUZZ_KEEP:-0} == 1 ]]; then
    echo "fuzz: scratch directory kept: $work"
else
    rm -rf "$work"
fi
