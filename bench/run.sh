#!/usr/bin/env bash
# The bench: a release build, then zelmord on simulated packs (1x1, 4x8, 4x32,
# and 4x8 with a silent pack, once with one loop and once with a poller per
# bus) beside the floor program and the peer (nut-server: 32 dummy-ups
# drivers with upsd, polled every 30 s), all measured in one window; then
# the micro-benchmarks.
#   bash bench/run.sh [--window SECONDS] [--warmup SECONDS] [--out DIR] [--no-peer]
# Results: DIR (default build-release/bench) holds table.md, results.json,
# memory-cpu.png and micro.txt. JOBS: jobs at once for the build (default:
# every core).
set -euo pipefail
cd "$(dirname "$0")/.."
lib_name=bench
. scripts/lib.sh

# The bench's own needs besides the build's: the peer, gnuplot for the plot,
# Google Benchmark. Without them it goes on and leaves their parts out.
bash scripts/setup.sh nut-server gnuplot-nox libbenchmark-dev python3 ||
    bash scripts/setup.sh

build=build-release
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DZELMOR_TESTS=OFF >/dev/null
nice -n 10 cmake --build "$build" -j"$JOBS" --target zelmord zelmor-packsim zelmor-boardsim zelmor-floor \
    $(grep -q 'zelmor-micro' "$build/Makefile" 2>/dev/null && echo zelmor-micro) >/dev/null

out="$build/bench"
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
    [ "${args[$i]}" = "--out" ] && out="${args[$((i + 1))]}"
done
mkdir -p "$out"
python3 bench/bench.py --build "$build" --out "$out" "$@"
if [ -x "$build/bin/zelmor-micro" ]; then
    "$build/bin/zelmor-micro" --benchmark_min_time=0.2 | tee "$out/micro.txt"
fi
