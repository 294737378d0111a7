#!/usr/bin/env python3
"""Runs zelmord on simulated packs beside a floor program and a peer, and
measures them from outside (bench/README.md).

Every daemon gets its own hub: a small server in this script that speaks the
wire protocol of docs/hub-protocol.md directly. It counts the lists, keeps the
send time of each pack's "Pack Voltage" samples (the pack's poll period), and
asks one device after another for its analogue inputs once a second to time
the replies.

Figures come from /proc: memory from smaps_rollup and smaps, threads and
context switches (wake-ups) per thread from /proc/PID/task, CPU time from
stat, descriptors from fd/. All processes share the same window.
"""

import argparse
import json
import os
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")
PAGE_KIB = os.sysconf("SC_PAGE_SIZE") // 1024

MSG_REQ, MSG_EVENT = 1, 3
OBJ_PORT_AIN, OBJ_ANALOG_SAMPLE = 4, 9


# ---------------------------------------------------------------- the hub

def ain_request(serial):
    """A MSG_REQ frame asking `serial` for all its analogue inputs."""
    fields = struct.pack(">II", 0xFFFFFFFF, 0) + struct.pack(">I", serial)  # port: id, "", serial
    fields += struct.pack(">Iff", 0, 0.0, 0.0) + struct.pack(">I", 0) + struct.pack(">f", 0.0)
    obj = struct.pack(">II", OBJ_PORT_AIN, len(fields)) + fields
    body = struct.pack(">BBHQI", 1, MSG_REQ, 0, int(time.time() * 1000), 1) + obj
    return struct.pack(">I", len(body)) + body


class Hub:
    """The hub side of one daemon's connection."""

    def __init__(self, serials, ask=True):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1)
        self.port = self.sock.getsockname()[1]
        self.serials = serials
        self.lock = threading.Lock()
        self.lists = 0
        self.samples = {}        # serial -> [sentAt ms of Pack Voltage samples]
        self.latencies = []      # (time sent, seconds)
        self.pending = {}        # serial -> time the request was sent
        self.conn = None
        self.stopping = False
        self.counting = False
        self.asking = ask
        self.paused = False      # True: asks nothing until set False again
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        self.conn, _ = self.sock.accept()
        self.conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if self.asking:
            threading.Thread(target=self.ask, daemon=True).start()
        buf = b""
        while not self.stopping:
            try:
                chunk = self.conn.recv(65536)
            except OSError:
                return
            if not chunk:
                return
            now = time.monotonic()
            buf += chunk
            while len(buf) >= 4:
                (length,) = struct.unpack_from(">I", buf)
                if len(buf) < 4 + length:
                    break
                self.frame(buf[4:4 + length], now)
                buf = buf[4 + length:]

    def frame(self, body, now):
        _, msg, _, sent_at, count = struct.unpack_from(">BBHQI", body)
        if count == 0:
            return
        otype, _ = struct.unpack_from(">II", body, 16)
        with self.lock:
            if self.counting:
                self.lists += 1
            if msg == MSG_EVENT and otype == OBJ_ANALOG_SAMPLE:
                serial, port = struct.unpack_from(">II", body, 24)
                if port == 1:
                    self.samples.setdefault(serial, []).append(sent_at)
            elif msg == MSG_REQ and otype == OBJ_PORT_AIN:
                (n,) = struct.unpack_from(">I", body, 24 + 4)
                (serial,) = struct.unpack_from(">I", body, 24 + 8 + n)
                t = self.pending.pop(serial, None)
                if t is not None and self.counting:
                    self.latencies.append((time.time(), now - t))

    def ask(self):
        i = 0
        while not self.stopping:
            if self.paused:
                time.sleep(0.1)
                continue
            serial = self.serials[i % len(self.serials)]
            i += 1
            with self.lock:
                self.pending[serial] = time.monotonic()
            try:
                self.conn.sendall(ain_request(serial))
            except OSError:
                return
            time.sleep(1.0)

    def close(self):
        self.stopping = True
        for s in (self.conn, self.sock):
            try:
                if s:
                    s.close()
            except OSError:
                pass


# ------------------------------------------------------------ /proc figures

def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def task_times(pid):
    """{tid: (name, CPU nanoseconds, context switches)} of every thread.
    CPU time comes from schedstat (nanoseconds), not from stat's clock
    ticks, which are far too coarse for a process that mostly sleeps."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task") if os.path.isdir(f"/proc/{pid}/task") else []:
        stat = read(f"/proc/{pid}/task/{tid}/stat")
        if not stat:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        sched = read(f"/proc/{pid}/task/{tid}/schedstat").split()
        if sched:
            ticks = int(sched[0])
        else:
            rest = stat[stat.rindex(")") + 2:].split()
            ticks = (int(rest[11]) + int(rest[12])) * 1000000000 // CLK_TCK
        switches = 0
        for line in read(f"/proc/{pid}/task/{tid}/status").splitlines():
            if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                switches += int(line.split()[1])
        out[tid] = (name, ticks, switches)
    return out


def memory(pid):
    rollup = {}
    for line in read(f"/proc/{pid}/smaps_rollup").splitlines()[1:]:
        parts = line.split()
        if len(parts) >= 2 and parts[1].isdigit():
            rollup[parts[0].rstrip(":")] = int(parts[1])
    heap = 0
    current = None
    for line in read(f"/proc/{pid}/smaps").splitlines():
        parts = line.split()
        if parts and "-" in parts[0] and len(parts) >= 5:
            path = parts[5] if len(parts) > 5 else ""
            current = path == "[heap]" or (path == "" and parts[1].startswith("rw"))
        elif parts and parts[0] == "Rss:" and current:
            heap += int(parts[1])
    threads = 0
    for line in read(f"/proc/{pid}/status").splitlines():
        if line.startswith("Threads:"):
            threads = int(line.split()[1])
    try:
        fds = len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        fds = 0
    uss = rollup.get("Private_Clean", 0) + rollup.get("Private_Dirty", 0)
    return {"rss": rollup.get("Rss", 0), "pss": rollup.get("Pss", 0), "uss": uss,
            "heap": heap, "threads": threads, "fds": fds}


class Subject:
    """One measured program: one or more processes, summed."""

    def __init__(self, name, pids, hub=None, packs=0, silent=None):
        self.name, self.pids, self.hub, self.packs, self.silent = name, pids, hub, packs, silent
        self.start = {}
        self.result = {}

    def begin(self):
        self.t0 = time.monotonic()
        self.start = {pid: task_times(pid) for pid in self.pids}
        if self.hub:
            with self.hub.lock:
                self.hub.counting = True
                self.hub.lists = 0
                self.hub.latencies = []

    def end(self):
        window = time.monotonic() - self.t0
        per_thread = {}
        per_thread_wake = {}
        cpu = switches = 0
        mem = {"rss": 0, "pss": 0, "uss": 0, "heap": 0, "threads": 0, "fds": 0}
        for pid in self.pids:
            now = task_times(pid)
            for tid, (name, ticks, sw) in now.items():
                _, t0, s0 = self.start.get(pid, {}).get(tid, (name, 0, 0))
                cpu += ticks - t0
                switches += sw - s0
                per_thread[name] = per_thread.get(name, 0) + ticks - t0
                per_thread_wake[name] = per_thread_wake.get(name, 0) + sw - s0
            for k, v in memory(pid).items():
                mem[k] += v
        r = dict(mem)
        r["cpu"] = 100.0 * cpu / 1e9 / window
        r["threadcpu"] = {k: 100.0 * v / 1e9 / window for k, v in sorted(per_thread.items())}
        r["wakeups"] = switches / window
        r["threadwake"] = {k: v / window for k, v in sorted(per_thread_wake.items())}
        r["window"] = window
        if self.hub:
            with self.hub.lock:
                r["lists"] = self.hub.lists / window
                lat = [l for _, l in self.hub.latencies]
                stamps = list(self.hub.latencies)
                periods = []
                others = []  # packs off bus 1 (where the silent pack is)
                for serial, times in self.hub.samples.items():
                    p = [(b - a) / 1000.0 for a, b in zip(times, times[1:])]
                    periods += p
                    if (serial >> 8) & 0xFF != 1:
                        others += p
            if lat:
                lat.sort()
                r["lat"] = (lat[len(lat) // 2] * 1000, lat[min(len(lat) - 1, int(len(lat) * 0.99))] * 1000,
                            lat[-1] * 1000)
            if periods:
                r["period"] = (statistics.median(periods), max(periods))
            if others and self.silent:
                r["period_others"] = (statistics.median(others), max(others))
            if self.silent:
                inside = [l for t, l in stamps if any(a <= t - l <= b for a, b in self.silent())]
                if inside:
                    r["lat_silent"] = (len(inside), max(inside) * 1000)
        self.result = r
        return r


# ------------------------------------------------------------- scenarios

class Bench:
    def __init__(self, args):
        self.args = args
        self.work = tempfile.mkdtemp(prefix="zelmor-bench-")
        self.procs = []      # Popen objects to stop
        self.subjects = []
        self.bin = os.path.join(args.build, "bin")
        self.lib = os.path.join(args.build, "lib")

    def spawn(self, argv, **kw):
        p = subprocess.Popen(argv, **kw)
        self.procs.append(p)
        return p

    def daemon(self, name, buses, packs, silent=False, parallel=False, wrap=(), ask=True, baud=0, preload=(),
               env_extra=None, status=True):
        d = os.path.join(self.work, name)
        os.makedirs(os.path.join(d, "devices"))
        xml = "<serialconfig>\n"
        serials = []
        silent_label = None
        for b in range(1, buses + 1):
            argv = [os.path.join(self.bin, "zelmor-packsim")] + (["--baud", str(baud)] if baud else [])
            for a in range(1, packs + 1):
                quiet = silent and b == 1 and a == packs
                argv += ["--pack", f"addr={a}" + (",silent=1" if quiet else "")]
                serial = 0x100000 + b * 0x100 + a
                serials.append(serial)
                label = f"P{b}_{a}"
                if quiet:
                    silent_label = label
                with open(os.path.join(d, "devices", label + ".xml"), "w") as f:
                    f.write(f'<?xml version="1.0"?>\n<device><label>{label}</label><address>{a}</address>'
                            f"<theft>0</theft><serial>{serial:08X}</serial>"
                            f"<serialport><port>/dev/ttyS{b}</port></serialport></device>\n")
            p = self.spawn(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                           text=True)
            pty = p.stdout.readline().strip()
            xml += (f'  <port name="/dev/ttyS{b}" owner="zelmord" baud="9600" databits="8" parity="none"'
                    f' stopbits="1" device="{pty}"/>\n')
        with open(os.path.join(d, "serialconf.xml"), "w") as f:
            f.write(xml + "</serialconfig>\n")
        hub = Hub(serials, ask)
        logfile = os.path.join(d, "zelmord.log")
        conf = {"opxd.south.port": hub.port, "zelmord.device.dir": os.path.join(d, "devices"),
                "zelmord.serialconf.file": os.path.join(d, "serialconf.xml"),
                "ovd.zolio.dev": os.path.join(d, "zolio0"),
                "zelmord.status.file": os.path.join(d, "status.json") if status else ""}
        if parallel:
            conf["zelmord.bus.parallel"] = 1
        if silent:
            # Only the polls' start lines, with their times, to find the silent
            # pack's polls afterwards; DEBUG stays off everywhere else.
            conf.update({"log4cpp.rootCategory": "INFO, F",
                         "log4cpp.category.SouthDevice": "DEBUG",
                         "log4cpp.appender.F": "org.apache.log4j.FileAppender",
                         "log4cpp.appender.F.fileName": logfile,
                         "log4cpp.appender.F.layout": "org.apache.log4j.PatternLayout",
                         "log4cpp.appender.F.layout.ConversionPattern": "%d{%s,%l} %c: %m%n"})
        with open(os.path.join(d, "zelmord.conf"), "w") as f:
            f.writelines(f"{k} = {v}\n" for k, v in conf.items())
        env = dict(os.environ, LD_PRELOAD=" ".join([os.path.join(self.lib, "libzelmor-boardsim.so")] + list(preload)),
                   ZELMOR_BOARDSIM_DEV=conf["ovd.zolio.dev"], **(env_extra or {}))
        p = self.spawn(list(wrap) + [os.path.join(self.bin, "zelmord"), os.path.join(d, "zelmord.conf")], env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def silent_windows():
            return self.silent_polls(logfile, silent_label)

        s = Subject(name, [p.pid], hub, buses * packs, silent_windows if silent else None)
        self.subjects.append(s)

    @staticmethod
    def silent_polls(logfile, label):
        """(start, end) epoch seconds of the silent pack's polls: from its
        "Sample device" line to the next device's (at most 12 s)."""
        starts = []
        lines = read(logfile).splitlines()
        stamps = []
        for line in lines:
            if "Sample device" in line:
                t = line.split()[0].replace(",", ".")
                stamps.append((float(t), line.endswith(" " + label)))
        for i, (t, mine) in enumerate(stamps):
            if mine:
                end = stamps[i + 1][0] if i + 1 < len(stamps) else t + 12
                starts.append((t, min(end, t + 12)))
        return starts

    def floor(self, answering=False):
        """The floor; `answering`: with a hub whose requests it sends
        straight back (zelmor-floor --hub), timed as the daemons' are."""
        # With the board simulator preloaded, as into the daemons.
        env = dict(os.environ, LD_PRELOAD=os.path.join(self.lib, "libzelmor-boardsim.so"),
                   ZELMOR_BOARDSIM_DEV=os.path.join(self.work, "zolio0"))
        hub = Hub([0x100101 + i for i in range(8)]) if answering else None
        argv = [os.path.join(self.bin, "zelmor-floor")] + (["--hub", str(hub.port)] if hub else [])
        p = self.spawn(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.subjects.append(Subject("floor answering requests" if hub else "floor", [p.pid], hub))

    def peer(self, devices=32):
        driver = "/lib/nut/dummy-ups"
        upsd = "/lib/nut/upsd"  # /usr/sbin/upsd is a wrapper that reads /etc/nut
        if not os.path.exists(driver) or not os.path.exists(upsd):
            print("peer: nut-server's dummy-ups or upsd not installed; left out", file=sys.stderr)
            return
        d = os.path.join(self.work, "nut")
        os.makedirs(d)
        os.chmod(d, 0o777)
        env = dict(os.environ, NUT_CONFPATH=d, NUT_STATEPATH=d)
        with open(os.path.join(d, "nut.conf"), "w") as f:
            f.write("MODE=standalone\n")
        with open(os.path.join(d, "ups.conf"), "w") as f:
            f.write("pollinterval = 30\n")
            for i in range(1, devices + 1):
                dev = os.path.join(d, f"ups{i}.dev")
                with open(dev, "w") as g:
                    g.write("ups.status: OL\nbattery.charge: 100\nbattery.voltage: 53.0\n"
                            "input.voltage: 230\nups.load: 20\n")
                f.write(f"[ups{i}]\n  driver = dummy-ups\n  port = {dev}\n  pollinterval = 30\n")
        port = socket.socket()
        port.bind(("127.0.0.1", 0))
        nutport = port.getsockname()[1]
        port.close()
        with open(os.path.join(d, "upsd.conf"), "w") as f:
            f.write(f"LISTEN 127.0.0.1 {nutport}\n")
        with open(os.path.join(d, "upsd.users"), "w") as f:
            f.write("")
        for name in os.listdir(d):
            os.chmod(os.path.join(d, name), 0o644)
        pids = []
        for i in range(1, devices + 1):
            p = self.spawn([driver, "-a", f"ups{i}", "-u", "root", "-F"], env=env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            pids.append(p.pid)
        time.sleep(2)
        p = self.spawn([upsd, "-u", "root", "-F"], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        pids.append(p.pid)
        time.sleep(1)
        alive = [pid for pid in pids if os.path.exists(f"/proc/{pid}")]
        if len(alive) < len(pids):
            print(f"peer: only {len(alive)} of {len(pids)} processes running", file=sys.stderr)
        self.subjects.append(Subject(f"peer (nut {devices})", alive))

    def stop(self):
        for s in self.subjects:
            if s.hub:
                s.hub.close()
        for p in self.procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in self.procs:
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(self.work, ignore_errors=True)


# ---------------------------------------------------------------- output

def fmt_table(subjects, floor, peer):
    head = ("program", "packs", "RSS KiB", "Pss", "USS", "heap", "thr", "fds", "CPU %", "wake/s",
            "lists/s", "period s med/max", "hub ms p50/p99/max", "RSS-floor", "CPU x floor", "CPU x peer")
    rows = [head]
    for s in subjects:
        r = s.result
        period = "%.1f/%.1f" % r["period"] if "period" in r else "-"
        lat = "%.2f/%.2f/%.2f" % r["lat"] if "lat" in r else "-"
        xf = "%.0f" % (r["cpu"] / floor["cpu"]) if floor and floor["cpu"] > 0 else "-"
        dr = "%+d" % (r["rss"] - floor["rss"]) if floor else "-"
        xp = "%.2f" % (r["cpu"] / peer["cpu"]) if peer and peer["cpu"] > 0 else "-"
        rows.append((s.name, str(s.packs or "-"), str(r["rss"]), str(r["pss"]), str(r["uss"]),
                     str(r["heap"]), str(r["threads"]), str(r["fds"]), "%.3f" % r["cpu"],
                     "%.1f" % r["wakeups"], "%.2f" % r["lists"] if "lists" in r else "-", period, lat,
                     dr, xf, xp))
    widths = [max(len(row[i]) for row in rows) for i in range(len(head))]
    out = []
    for n, row in enumerate(rows):
        out.append("| " + " | ".join(c.ljust(w) for c, w in zip(row, widths)) + " |")
        if n == 0:
            out.append("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    return "\n".join(out)


def targets(subjects, floor, peer):
    """The targets side by side, as ratios, for the daemons with requests
    at 4x8 and 4x32."""
    answering = next((s.result for s in subjects if s.name == "floor answering requests"), None)
    rows = ["| target | " + " | ".join(n for n in ("zelmord 4x8", "zelmord 4x32")
                                        if any(s.name == n for s in subjects)) + " |",
            "|---|" + "---|" * sum(1 for s in subjects if s.name in ("zelmord 4x8", "zelmord 4x32"))]
    res = [s.result for s in subjects if s.name in ("zelmord 4x8", "zelmord 4x32")]

    def flashers(r):
        return sum(v for k, v in r["threadcpu"].items() if k.startswith("led-"))

    def cells(f):
        return " | ".join(f(r) for r in res) + " |"

    if peer and peer["cpu"] > 0:
        rows.append("| CPU without the flashers / peer's (at most 0.5) | "
                    + cells(lambda r: "%.2f" % ((r["cpu"] - flashers(r)) / peer["cpu"])))
        rows.append("| CPU / peer's (at most 1) | " + cells(lambda r: "%.2f" % (r["cpu"] / peer["cpu"])))
    if floor:
        rows.append("| RSS - floor, KiB (at most 1024) | " + cells(lambda r: "%+d" % (r["rss"] - floor["rss"])))
    rows.append("| hub p99 ms (below 2) / max ms (below 10) | "
                + cells(lambda r: "%.2f / %.2f" % (r["lat"][1], r["lat"][2]) if "lat" in r else "-"))
    if answering and "lat" in answering:
        rows.append("| the floor answering the same requests, p99 / max ms | "
                    + cells(lambda r: "%.2f / %.2f" % (answering["lat"][1], answering["lat"][2])))
    return "\n".join(rows)


def plot(rows, floor, peer, path):
    """rows: (packs, result) of the daemon runs to draw; floor, peer: results."""
    gnuplot = shutil.which("gnuplot")
    if not gnuplot:
        print("plot: gnuplot not installed; left out", file=sys.stderr)
        return
    data = path + ".dat"
    with open(data, "w") as f:
        # Pss: the peer is 33 processes that share their libraries.
        f.write("# packs pss_mib cpu_pct floor_pss floor_cpu peer_pss peer_cpu\n")
        for packs, r in rows:
            f.write("%d %.3f %.4f %.3f %.4f %.3f %.4f\n" % (
                packs, r["pss"] / 1024.0, r["cpu"],
                floor["pss"] / 1024.0 if floor else 0, floor["cpu"] if floor else 0,
                peer["pss"] / 1024.0 if peer else 0, peer["cpu"] if peer else 0))
    script = f"""
set terminal pngcairo size 1000,420 font ",10"
set output "{path}"
set multiplot layout 1,2
set logscale x 2
set xlabel "packs"
set key top left
set title "memory (Pss, MiB, log scale)"
set logscale y
plot "{data}" using 1:2 with linespoints title "zelmord", \\
     "{data}" using 1:4 with lines dashtype 2 title "floor", \\
     "{data}" using 1:6 with lines dashtype 3 title "peer (32 UPS)"
unset logscale y
set title "CPU (% of a core)"
plot "{data}" using 1:3 with linespoints title "zelmord", \\
     "{data}" using 1:5 with lines dashtype 2 title "floor", \\
     "{data}" using 1:7 with lines dashtype 3 title "peer (32 UPS)"
unset multiplot
"""
    r = subprocess.run([gnuplot], input=script, text=True, capture_output=True)
    if r.returncode != 0:
        # Without cairo, the plain PNG terminal.
        script = script.replace('pngcairo size 1000,420 font ",10"', "png size 1000,420")
        subprocess.run([gnuplot], input=script, text=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", required=True, help="release build directory")
    ap.add_argument("--window", type=float, default=240, help="measuring window, seconds (240)")
    ap.add_argument("--warmup", type=float, default=35, help="seconds before the window (35)")
    ap.add_argument("--out", default="bench-results", help="directory for the table, JSON and plot")
    ap.add_argument("--no-peer", action="store_true", help="leave the peer out")
    ap.add_argument("--replot", action="store_true", help="only draw the plot again from --out's results.json")
    args = ap.parse_args()
    if args.replot:
        with open(os.path.join(args.out, "results.json")) as f:
            res = json.load(f)
        replot(res, args.out)
        return
    os.makedirs(args.out, exist_ok=True)
    # Stopped by a signal (also when started in the background, where SIGINT
    # is ignored), the programs started are still stopped.
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: sys.exit(1))

    b = Bench(args)
    try:
        b.floor()
        b.floor(answering=True)
        if not args.no_peer:
            b.peer()
        b.daemon("zelmord 1x1", 1, 1)
        b.daemon("zelmord 4x8", 4, 8)
        b.daemon("zelmord 4x8 no requests", 4, 8, ask=False)
        b.daemon("zelmord 4x32", 4, 32)
        b.daemon("zelmord 4x8 silent", 4, 8, silent=True)
        b.daemon("zelmord 4x8 silent parallel", 4, 8, silent=True, parallel=True)
        print(f"warming up {args.warmup:.0f} s, then measuring for {args.window:.0f} s...", file=sys.stderr)
        time.sleep(args.warmup)
        for s in b.subjects:
            s.begin()
        time.sleep(args.window)
        for s in b.subjects:
            s.end()
    finally:
        b.stop()

    floor = next((s.result for s in b.subjects if s.name == "floor"), None)
    peer = next((s.result for s in b.subjects if s.name.startswith("peer")), None)
    table = fmt_table(b.subjects, floor, peer)
    lines = [table, ""]
    for s in b.subjects:
        r = s.result
        per = ", ".join("%s %.4f" % kv for kv in r["threadcpu"].items())
        lines.append(f"{s.name}: CPU % per thread: {per}")
        per = ", ".join("%s %.2f" % kv for kv in r["threadwake"].items())
        lines.append(f"{s.name}: wake-ups/s per thread: {per}")
        if "period_others" in r:
            lines.append(f"{s.name}: poll period of the packs on buses 2 to 4: median %.1f s, max %.1f s"
                         % r["period_others"])
        if "lat_silent" in r:
            lines.append(f"{s.name}: {r['lat_silent'][0]} hub requests during the silent pack's polls, "
                         f"slowest reply {r['lat_silent'][1]:.2f} ms")
    lines += ["", targets(b.subjects, floor, peer)]
    text = "\n".join(lines)
    print(text)
    with open(os.path.join(args.out, "table.md"), "w") as f:
        f.write(text + "\n")
    with open(os.path.join(args.out, "results.json"), "w") as f:
        json.dump({s.name: dict(s.result, packs=s.packs) for s in b.subjects}, f, indent=1)
    replot({s.name: dict(s.result, packs=s.packs) for s in b.subjects}, args.out)


def replot(results, out):
    floor = results.get("floor")
    peer = next((r for name, r in results.items() if name.startswith("peer")), None)
    rows = sorted((r["packs"], r) for name, r in results.items()
                  if name.startswith("zelmord") and name.count(" ") == 1)  # zelmord BxP
    plot(rows, floor, peer, os.path.join(os.path.abspath(out), "memory-cpu.png"))


if __name__ == "__main__":
    main()
