#!/usr/bin/env python3
"""Runs zelmord at 4x8 on the bench's simulators and hub under a profiler,
to find out where its time, system calls or memory go.

  python3 bench/profile.py --build build-release --tool strace --seconds 120
  python3 bench/profile.py --build build-release --tool callgrind --seconds 120
  python3 bench/profile.py --build build-release --tool heaptrack --seconds 120

strace: system calls per thread kind, counted over the run (strace -c -f);
callgrind: instructions per function (callgrind_annotate); heaptrack:
allocations (heaptrack_print). Reports go to --out.

  python3 bench/profile.py --build build-release --tool cost [--baud 9600] --seconds 60

cost: what one poll of an answering pack and one hub request cost, in
counts that do not depend on the machine's load. The daemon runs with the
counting allocator (bench/alloccount.c) preloaded; after a warm-up, four
phases of --seconds each: polls only (CPU and wake-ups per thread from
schedstat), polls only under strace, polls and the hub's request a second
under strace, the same without strace. Per poll (the polling loop's telemetry
requests on the wire count the polls) and per request (what the requests
add to the hub thread, over the requests the hub timed): system calls by
name, allocations, wake-ups and CPU per thread. --baud paces the simulated
wire (9600: a real bus); without it an answer arrives in one piece.
"""

import argparse
import collections
import glob
import json
import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--tool", choices=["strace", "callgrind", "heaptrack", "cost"], required=True)
    ap.add_argument("--baud", type=int, default=0, help="cost: pace the simulated wire at this baud rate")
    ap.add_argument("--warmup", type=float, default=40, help="cost: seconds before the first phase")
    ap.add_argument("--report", action="store_true", help="cost: only the report again, from --out's files")
    ap.add_argument("--seconds", type=float, default=120)
    ap.add_argument("--out", default="bench-profile")
    ap.add_argument("--buses", type=int, default=4)
    ap.add_argument("--packs", type=int, default=8)
    ap.add_argument("--no-requests", action="store_true", help="a hub that asks nothing")
    args = ap.parse_args()
    out = os.path.abspath(args.out)
    os.makedirs(out, exist_ok=True)
    if args.tool == "cost":
        if args.report:
            report_again(out)
        else:
            cost(args, out)
        return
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


# ------------------------------------------------------------------ cost

CALL = re.compile(r"^(\d+)\s+(\d+\.\d+)\s+(\w+)\(")
# A request on the wire: 7E, address, CID, LEN 0 (strace -xx shows every byte).
REQUEST = re.compile(r'^write\(\d+, "\\x7e\\x[0-9a-f]{2}\\x([0-9a-f]{2})\\x00')


def thread_names(pid):
    names = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        names[int(tid)] = bench.read(f"/proc/{pid}/task/{tid}/comm").strip()
    return names


def alloc_snapshot(path, at):
    """{thread name: (allocations, frees)} from the last snapshot taken at or
    before `at` (epoch seconds)."""
    best = {}
    for line in bench.read(path).splitlines():
        t, tid, name, allocs, frees = line.split()
        if float(t) <= at:
            best[(int(tid), name)] = (int(allocs), int(frees))
    out = collections.Counter()
    frees_out = collections.Counter()
    for (_, name), (a, f) in best.items():
        out[name] += a
        frees_out[name] += f
    return out, frees_out


def trace_counts(path, names, t0, t1):
    """Per thread name, a Counter of the system calls begun in [t0, t1); the
    requests written to the packs in that time, by CID; and the hub
    thread's wakes that read a request from the hub: their number and the
    calls they made (from the poll that woke for the request to the reply's
    sendmsg: every call between them is the request's)."""
    calls = collections.defaultdict(collections.Counter)
    requests = collections.Counter()
    wake = collections.Counter()
    request_calls = collections.Counter()
    request_wakes = 0

    in_request = False

    def close_wake():
        nonlocal request_wakes, in_request
        if in_request:
            request_wakes += 1
            request_calls.update(wake)
        in_request = False
        wake.clear()

    with open(path, errors="replace") as f:
        for line in f:
            m = CALL.match(line)
            if not m:
                continue
            t = float(m.group(2))
            if t < t0 or t >= t1:
                continue
            name = names.get(int(m.group(1)), "?")
            call = m.group(3)
            calls[name][call] += 1
            r = REQUEST.match(line[m.start(3):])
            if r:
                requests[r.group(1)] += 1
            if name == "hub-client":
                if call == "poll" and not in_request:
                    wake.clear()  # a wake that read no request
                wake[call] += 1
                if call in ("recvfrom", "recv"):
                    in_request = True
                elif call in ("sendmsg", "sendto") and in_request:
                    close_wake()
    close_wake()
    return calls, requests, request_wakes, request_calls


def cost(args, out):
    lib = os.path.join(os.path.abspath(args.build), "lib")
    counts = os.path.join(out, "allocs.txt")
    trace = os.path.join(out, "trace.txt")
    for f in (counts, trace):
        if os.path.exists(f):
            os.remove(f)
    b = bench.Bench(argparse.Namespace(build=args.build))
    name = f"zelmord {args.buses}x{args.packs}" + (f" at {args.baud} baud" if args.baud else "")
    w = args.seconds
    phases = {}
    try:
        b.daemon(name, args.buses, args.packs, baud=args.baud,
                 preload=[os.path.join(lib, "libzelmor-alloccount.so")],
                 env_extra={"ZELMOR_ALLOCCOUNT_FILE": counts})
        s = b.subjects[-1]
        hub = s.hub
        hub.paused = True
        pid = s.pids[0]
        print(f"{name}: warming up {args.warmup:.0f} s, then four phases of {w:.0f} s", file=sys.stderr)
        time.sleep(args.warmup)
        names = thread_names(pid)

        def untraced(label):
            t0 = time.time()
            s.begin()
            time.sleep(w)
            r = s.end()
            phases[label] = {"t0": t0, "t1": time.time(), "threadcpu": r["threadcpu"],
                             "threadwake": r["threadwake"], "requests": len(hub.latencies),
                             "lat": r.get("lat")}

        untraced("polls")
        st = subprocess.Popen(["strace", "-f", "-qq", "-ttt", "-xx", "-s", "8", "-p", str(pid), "-o", trace])
        time.sleep(2)  # attached to every thread
        phases["polls traced"] = {"t0": time.time()}
        time.sleep(w)
        hub.paused = False
        phases["polls traced"]["t1"] = time.time()
        phases["requests traced"] = {"t0": time.time()}
        with hub.lock:
            hub.counting, hub.latencies = True, []
        time.sleep(w)
        phases["requests traced"]["t1"] = time.time()
        phases["requests traced"]["requests"] = len(hub.latencies)
        st.send_signal(signal.SIGINT)
        st.wait(timeout=30)
        untraced("requests")
        names.update(thread_names(pid))
    finally:
        b.stop()
    with open(os.path.join(out, "phases.json"), "w") as f:
        json.dump({"name": name, "phases": phases, "names": names}, f)
    report(name, phases, names, trace, counts, out)


def report_again(out):
    """The report of an earlier cost run in `out`, from its files."""
    with open(os.path.join(out, "phases.json")) as f:
        saved = json.load(f)
    names = {int(k): v for k, v in saved["names"].items()}
    report(saved["name"], saved["phases"], names, os.path.join(out, "trace.txt"), os.path.join(out, "allocs.txt"),
           out)


def per(counter, n):
    return ", ".join(f"{k} {v / max(n, 1):.2f}" for k, v in sorted(counter.items(), key=lambda kv: -kv[1]))


def report(name, phases, names, trace, counts, out):
    """Per poll: the phase without hub requests, whole passes of the polling
    loop (the polls' threads' counts over the telemetry requests written).
    Per request: the hub thread's wakes that read a request, and its
    allocations (it allocates for nothing else: the lists of the polls are
    allocated by the polling loop), in the phase with requests."""
    lines = [f"# {name}", ""]
    res = {}
    for label in ("polls traced", "requests traced"):
        p = phases[label]
        calls, reqs, rwakes, rcalls = trace_counts(trace, names, p["t0"], p["t1"])
        a0, f0 = alloc_snapshot(counts, p["t0"])
        a1, f1 = alloc_snapshot(counts, p["t1"])
        res[label] = {"calls": {k: dict(v) for k, v in calls.items()}, "requests_on_wire": dict(reqs),
                      "request_wakes": rwakes, "request_calls": dict(rcalls),
                      "allocs": dict(a1 - a0), "frees": dict(f1 - f0), "seconds": p["t1"] - p["t0"],
                      "hub_requests": p.get("requests", 0)}
    A, B = res["polls traced"], res["requests traced"]
    polls = A["requests_on_wire"].get("01", 0)
    lines.append(f"Without hub requests, {A['seconds']:.0f} s: {polls} polls (telemetry requests written), "
                 f"{A['requests_on_wire'].get('5e', 0)} lockout-time reads, "
                 f"{A['requests_on_wire'].get('f2', 0)} lockout-time writes.")
    lines.append(f"With the hub's request a second, {B['seconds']:.0f} s: {B['hub_requests']} requests timed, "
                 f"{B['request_wakes']} wakes of the hub thread that read one.")
    lines.append("")
    lines.append("Per poll (without requests), system calls by thread:")
    for thread in ("zelmord", "hub-client", "status-writer"):
        c = A["calls"].get(thread, {})
        lines.append(f"  {thread}: {sum(c.values()) / max(polls, 1):.2f} ({per(c, polls)})")
    lines.append("Per poll, allocations (frees) by thread:")
    for thread in ("zelmord", "hub-client", "status-writer"):
        lines.append(f"  {thread}: {A['allocs'].get(thread, 0) / max(polls, 1):.2f} "
                     f"({A['frees'].get(thread, 0) / max(polls, 1):.2f})")
    n = B["request_wakes"]
    lines.append("")
    lines.append("Per hub request (the hub thread's wakes that read one), system calls:")
    lines.append(f"  hub-client: {sum(B['request_calls'].values()) / max(n, 1):.2f} ({per(B['request_calls'], n)})")
    lines.append(f"Per hub request, allocations (frees) of the hub thread: "
                 f"{B['allocs'].get('hub-client', 0) / max(n, 1):.2f} ({B['frees'].get('hub-client', 0) / max(n, 1):.2f});"
                 f" without requests it made {A['allocs'].get('hub-client', 0)} in all")
    lines.append("")
    lines.append("Every thread, whole phases (calls; allocations):")
    for label, r in (("without requests", A), ("with requests", B)):
        for thread, c in sorted(r["calls"].items()):
            lines.append(f"  {label}, {thread}: {sum(c.values())} ({per(c, 1)}); {r['allocs'].get(thread, 0)}")
    lines.append("")
    lines.append("CPU (% of a core) and wake-ups per second per thread, untraced:")
    rate = polls / max(A["seconds"], 1)
    for label in ("polls", "requests"):
        p = phases[label]
        cpu = ", ".join(f"{k} {v:.4f}" for k, v in p["threadcpu"].items())
        wake = ", ".join(f"{k} {v:.2f}" for k, v in p["threadwake"].items())
        lines.append(f"  {label}: CPU {cpu}")
        lines.append(f"  {label}: wake-ups/s {wake}")
        if rate > 0:
            us = p["threadcpu"].get("zelmord", 0) / 100 * 1e6 / rate
            wk = p["threadwake"].get("zelmord", 0) / rate
            lines.append(f"  {label}: polling loop per poll (at the traced phase's {rate:.2f} polls/s): "
                         f"{us:.0f} us of CPU, {wk:.1f} wake-ups")
        if p.get("lat"):
            lines.append("  %s: hub ms p50/p99/max %.2f/%.2f/%.2f" % ((label,) + tuple(p["lat"])))
    text = "\n".join(lines)
    print(text)
    with open(os.path.join(out, "cost.md"), "w") as f:
        f.write(text + "\n")
    with open(os.path.join(out, "cost.json"), "w") as f:
        json.dump({"name": name, "phases": phases, "counts": res}, f, indent=1, default=str)


if __name__ == "__main__":
    main()
