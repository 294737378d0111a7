#!/usr/bin/env python3
"""Runs zelmord at 4x8 on the bench's simulators and hub under a profiler,
to find out where its time, system calls or memory go.

  python3 bench/profile.py --build build-release --tool strace --seconds 120
  python3 bench/profile.py --build build-release --tool callgrind --seconds 120
  python3 bench/profile.py --build build-release --tool heaptrack --seconds 120

strace: system calls per thread kind, counted over the run (strace -c -f);
callgrind: instructions per function (callgrind_annotate); heaptrack:
allocations (heaptrack_print). Reports go to --out.
"""

import argparse
import glob
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--tool", choices=["strace", "callgrind", "heaptrack"], required=True)
    ap.add_argument("--seconds", type=float, default=120)
    ap.add_argument("--out", default="bench-profile")
    ap.add_argument("--buses", type=int, default=4)
    ap.add_argument("--packs", type=int, default=8)
    ap.add_argument("--no-requests", action="store_true", help="a hub that asks nothing")
    args = ap.parse_args()
    out = os.path.abspath(args.out)
    os.makedirs(out, exist_ok=True)
    wrap = {
        "strace": ["strace", "-f", "-c", "-o", os.path.join(out, "strace.txt")],
        "callgrind": ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + os.path.join(out, "callgrind.out")],
        "heaptrack": ["heaptrack", "-o", os.path.join(out, "heaptrack")],
    }[args.tool]
    b = bench.Bench(argparse.Namespace(build=args.build))
    try:
        b.daemon(f"zelmord {args.buses}x{args.packs}", args.buses, args.packs, wrap=wrap,
                 ask=not args.no_requests)
        time.sleep(args.seconds)
        # SIGTERM to the daemon itself (the profiler's child), so it ends cleanly.
        tool = b.procs[-1]
        kids = subprocess.run(["pgrep", "-P", str(tool.pid)], capture_output=True, text=True).stdout.split()
        for pid in kids or [str(tool.pid)]:
            os.kill(int(pid), signal.SIGTERM)
        tool.wait(timeout=60)
    finally:
        b.stop()
    if args.tool == "callgrind":
        with open(os.path.join(out, "callgrind.txt"), "w") as f:
            subprocess.run(["callgrind_annotate", "--inclusive=no", os.path.join(out, "callgrind.out")], stdout=f)
    if args.tool == "heaptrack":
        files = sorted(glob.glob(os.path.join(out, "heaptrack*")))
        if files:
            with open(os.path.join(out, "heaptrack.txt"), "w") as f:
                subprocess.run(["heaptrack_print", files[-1]], stdout=f)
    print("reports in", out)


if __name__ == "__main__":
    main()
