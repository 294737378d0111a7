#!/usr/bin/env python3
"""The system test of the gateway package: an emulated armhf gateway under
qemu-system-arm with systemd as PID 1, the package installed with apt from
its file, and the service checked from outside.

scripts/gateway-test.sh builds what this needs and runs it:

    gateway_test.py --image DIR --deb FILE --hubsim FILE --packsim FILE --run DIR

Buses: the guest's four 16550 ports (a PCI card, ttyS0 to ttyS3, named
/dev/ttyS1 to /dev/ttyS4 in the serial-port configuration) are each joined
to a pack simulator on this machine (zelmor-packsim's pseudo-terminal as the
port's character device). The hub simulator runs inside the guest on
127.0.0.1 and writes every list it receives to /var/lib/zelmor-test/hub.jsonl.
The guest is driven through a virtio-serial channel and an agent of its own
(tests/system/guest/zelmor-agent); it has no network device.

Every check prints "PASS name" or "FAIL name: why"; the exit status is 0
when all passed. The times of the boot and of each check are printed too.
"""

import argparse
import base64
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

UNIT_STOP_TIMEOUT = 60  # the unit's TimeoutStopSec
WATCHDOG_SEC = 30       # the unit's WatchdogSec
RESTART_SEC = 5         # the unit's RestartSec

# The packs of the checks: (label, bus name, guest port, address, serial).
PACKS = [
    ("Rack A pack 1", "/dev/ttyS1", 1, 0x00A1),
    ("Rack A pack 2", "/dev/ttyS1", 2, 0x00A2),
    ("Rack B pack 3", "/dev/ttyS2", 3, 0x00B3),
    ("Rack D pack 4", "/dev/ttyS4", 4, 0x00D4),
]
# The bus with many packs, for the long stop: /dev/ttyS3.
MANY = 82
MANY_BUS = "/dev/ttyS3"


def many_packs():
    return [("Shelf pack %02d" % a, MANY_BUS, a, 0x00C000 + a) for a in range(1, MANY + 1)]


class Failed(Exception):
    pass


class Agent:
    """The guest's agent on the virtio-serial channel: one command, one answer."""

    def __init__(self, path):
        self.path = path
        self.sock = None
        self.buf = b""
        self.next_id = 1

    def connect(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(self.path)
                self.sock = s
                return
            except OSError:
                s.close()
                time.sleep(0.1)
        raise Failed("no agent socket at %s" % self.path)

    def run(self, script, timeout=60):
        """Runs a bash script in the guest: (exit status, output)."""
        cid = str(self.next_id)
        self.next_id += 1
        line = cid + " " + base64.b64encode(script.encode()).decode() + "\n"
        self.sock.sendall(line.encode())
        deadline = time.monotonic() + timeout
        while True:
            while b"\n" in self.buf:
                raw, self.buf = self.buf.split(b"\n", 1)
                parts = raw.decode(errors="replace").split(" ")
                if len(parts) == 3 and parts[0] == cid:
                    return int(parts[2]), base64.b64decode(parts[1]).decode(errors="replace")
                # an answer to a command given up on earlier: dropped
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failed("no answer from the guest within %d s to: %s" % (timeout, script.strip()[:80]))
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            if not data:
                raise Failed("the agent channel closed")
            self.buf += data

    def out(self, script, timeout=60):
        rc, out = self.run(script, timeout)
        if rc != 0:
            raise Failed("guest command failed (%d): %s\n%s" % (rc, script.strip()[:120], out[-2000:]))
        return out

    def until(self, condition, timeout, what):
        """Waits until the guest's shell condition holds (checked every 0.5 s
        in the guest): the seconds it took."""
        started = time.monotonic()
        script = ("end=$((SECONDS + %d)); until %s; do [ $SECONDS -ge $end ] && exit 1; sleep 0.5; done"
                  % (timeout, condition))
        rc, _ = self.run(script, timeout + 30)
        if rc != 0:
            raise Failed("not within %d s: %s" % (timeout, what))
        return time.monotonic() - started


class Gateway:
    def __init__(self, args):
        self.args = args
        self.run_dir = args.run
        self.procs = []
        self.qemu = None
        self.agent = None
        self.results = []
        self.times = []

    # --- the machine ---------------------------------------------------

    def start_packsim(self, name, packs):
        link = os.path.join(self.run_dir, name)
        argv = [self.args.packsim, "--link", link]
        for _label, _bus, addr, _serial in packs:
            argv += ["--pack", "addr=%d,lock=600" % addr]
        log = open(os.path.join(self.run_dir, name + ".log"), "w")
        p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log)
        self.procs.append(p)
        p.stdout.readline()  # its pseudo-terminal: up
        return link

    def test_disk(self):
        """The files of the run, on a second disk (/dev/vdb)."""
        d = os.path.join(self.run_dir, "disk")
        os.makedirs(os.path.join(d, "devices"))
        os.makedirs(os.path.join(d, "many"))
        shutil.copy(self.args.deb, os.path.join(d, "zelmord.deb"))
        shutil.copy(self.args.deb_newer, os.path.join(d, "zelmord-newer.deb"))
        shutil.copy(self.args.hubsim, os.path.join(d, "zelmor-hubsim"))
        with open(os.path.join(d, "serialconf.xml"), "w") as f:
            f.write('<?xml version="1.0"?>\n<serialconfig>\n')
            for n in range(4):
                f.write('  <port name="/dev/ttyS%d" owner="zelmord" device="/dev/ttyS%d"/>\n' % (n + 1, n))
            f.write("</serialconfig>\n")
        for where, packs in (("devices", PACKS), ("many", many_packs())):
            for label, bus, addr, serial in packs:
                name = "bat-%s-%03d.xml" % (bus[-5:], addr)
                with open(os.path.join(d, where, name), "w") as f:
                    f.write('<?xml version="1.0"?>\n<device><label>%s</label><address>%d</address>'
                            '<theft>600</theft><serial>0x%08X</serial><serialport><port>%s</port>'
                            '</serialport></device>\n' % (label, addr, serial, bus))
        img = os.path.join(self.run_dir, "disk.img")
        subprocess.run(["truncate", "-s", "64M", img], check=True)
        subprocess.run(["mke2fs", "-q", "-t", "ext4", "-d", d, img], check=True)
        return img

    def boot(self):
        links = [self.start_packsim("bus1", PACKS[0:2]), self.start_packsim("bus2", PACKS[2:3]),
                 self.start_packsim("bus3", many_packs()), self.start_packsim("bus4", PACKS[3:4])]
        disk = self.test_disk()
        overlay = os.path.join(self.run_dir, "root.qcow2")
        subprocess.run(["qemu-img", "create", "-q", "-f", "qcow2", "-F", "raw", "-b",
                        os.path.join(self.args.image, "rootfs.img"), overlay], check=True)
        sock = os.path.join(self.run_dir, "agent.sock")
        # -nic none: the gateway gets no network device, nothing leaves this machine.
        argv = ["qemu-system-arm", "-M", "virt,highmem=off", "-cpu", "cortex-a15", "-smp", "2", "-m", "1024",
                "-display", "none", "-monitor", "none", "-nic", "none",
                "-serial", "file:" + os.path.join(self.run_dir, "console.log"),
                "-kernel", os.path.join(self.args.image, "vmlinuz"),
                "-initrd", os.path.join(self.args.image, "initrd.img"),
                "-append", "console=ttyAMA0 root=/dev/vda rw panic=-1",
                "-drive", "if=none,id=root,format=qcow2,file=" + overlay,
                "-device", "virtio-blk-pci,drive=root,addr=0x5",
                "-drive", "if=none,id=test,format=raw,file=" + disk,
                "-device", "virtio-blk-pci,drive=test,addr=0x6",
                "-device", "virtio-serial-pci",
                "-chardev", "socket,id=agent,path=%s,server=on,wait=off" % sock,
                "-device", "virtserialport,chardev=agent,name=org.zelmor.agent"]
        serial = []
        for n, link in enumerate(links):
            argv += ["-chardev", "serial,id=bus%d,path=%s" % (n + 1, os.path.realpath(link))]
            serial.append("chardev%d=bus%d" % (n + 1, n + 1))
        argv += ["-device", "pci-serial-4x," + ",".join(serial)]
        started = time.monotonic()
        self.qemu = subprocess.Popen(argv, stdin=subprocess.DEVNULL,
                                     stdout=open(os.path.join(self.run_dir, "qemu.log"), "w"),
                                     stderr=subprocess.STDOUT)
        self.agent = Agent(sock)
        self.agent.connect(30)
        self.wait_agent(300)
        self.times.append(("boot to the agent", time.monotonic() - started))

    def wait_agent(self, timeout):
        self.agent.out("true", timeout)

    def stop(self):
        if self.qemu and self.qemu.poll() is None:
            self.qemu.terminate()
            try:
                self.qemu.wait(20)
            except subprocess.TimeoutExpired:
                self.qemu.kill()
        for p in self.procs:
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()

    # --- helpers in the guest -------------------------------------------

    def show(self, prop):
        return self.agent.out("systemctl show -p %s --value zelmord" % prop).strip()

    def main_pid(self):
        return int(self.show("MainPID") or "0")

    def wait_online(self, count, timeout=180):
        want = "Batteries online: %d, offline: 0" % count
        return self.agent.until("[ \"$(systemctl show -p StatusText --value zelmord)\" = '%s' ]" % want,
                                timeout, "StatusText \"%s\"" % want)

    def journal_since(self, since, unit="zelmord"):
        return self.agent.out("journalctl -q -o cat --no-pager -u %s --since @%s" % (unit, since))

    def guest_time(self):
        return self.agent.out("date +%s.%N").strip()

    def hub_events(self, since_line):
        """Device records in the hub's event lists after line `since_line`:
        [(serial, status)]."""
        text = self.agent.out("tail -n +%d /var/lib/zelmor-test/hub.jsonl" % (since_line + 1), 120)
        events = []
        for line in text.splitlines():
            try:
                lst = json.loads(line)
            except ValueError:
                continue
            if lst.get("msg") != 3:
                continue
            for o in lst.get("objects", []):
                if o.get("type") == 0 and "status" in o:
                    events.append((o.get("deviceSerial"), o.get("status")))
        return events

    def hub_lines(self):
        return int(self.agent.out("wc -l </var/lib/zelmor-test/hub.jsonl").strip())

    # --- checks -------------------------------------------------------------

    def check(self, name, fn):
        started = time.monotonic()
        try:
            fn()
            self.results.append((name, None))
            print("PASS %s (%.0f s)" % (name, time.monotonic() - started), flush=True)
        except Failed as e:
            self.results.append((name, str(e)))
            print("FAIL %s: %s" % (name, e), flush=True)
        self.times.append((name, time.monotonic() - started))

    def setup(self):
        a = self.agent
        a.out("""
            mkdir -p /mnt/test && mount -o ro /dev/vdb /mnt/test
            install -m 755 /mnt/test/zelmor-hubsim /usr/local/bin/zelmor-hubsim
            systemctl enable --now zelmor-hubsim.service
            mkdir -p /etc/opx/zelmord/devices
            cp /mnt/test/serialconf.xml /etc/opx/serialconf.xml
            cp /mnt/test/devices/* /etc/opx/zelmord/devices/
        """)

    def c_install(self):
        rc, out = self.agent.run("DEBIAN_FRONTEND=noninteractive apt-get install -y "
                                 "-o Debug::NoLocking=1 /mnt/test/zelmord.deb", 600)
        if rc != 0:
            raise Failed("apt-get install of the package failed:\n" + out[-3000:])
        # The operator's edit of the conffile: a short tick for the checks,
        # and the log file in the service's log directory as well.
        self.agent.out(r"""
            f=/etc/zelmord/zelmord.conf
            echo 'zelmord.tick.ms = 200' >>$f
            sed -i -e 's/^log4cpp.rootCategory = INFO, SYSLOG$/log4cpp.rootCategory = INFO, SYSLOG, FILE/' \
                   -e 's/^#log4cpp.appender.FILE/log4cpp.appender.FILE/' $f
            grep -q '^log4cpp.rootCategory = INFO, SYSLOG, FILE$' $f
        """)
        # The package starts the service itself; the edit takes effect at a restart.
        self.agent.out("systemctl enable --now zelmord && systemctl restart zelmord", 120)

    def c_active(self):
        state = self.show("ActiveState")
        if state != "active":
            raise Failed("the unit is %s" % state)

    def c_status_text(self):
        self.wait_online(len(PACKS))

    def c_journal(self):
        text = self.agent.out("journalctl -q -o cat --no-pager -u zelmord -b")
        missing = []
        if "Started Zelmor Device Daemon" not in text:
            missing.append("the banner")
        for label, _bus, _addr, _serial in PACKS:
            if "Battery %s is ONLINE" % label not in text:
                missing.append("\"Battery %s is ONLINE\"" % label)
        if missing:
            raise Failed("the journal at the default level lacks " + ", ".join(missing))

    def c_confined(self):
        pid = self.main_pid()
        out = self.agent.out(r"""
            pid=%d
            echo "user=$(ps -o user= -p $pid)"
            grep -E '^(CapInh|CapPrm|CapEff|CapBnd|CapAmb|NoNewPrivs|Seccomp):' /proc/$pid/status | tr -d '\t '
            echo "fds=$(ls -l /proc/$pid/fd | awk '{print $NF}' | grep -E '^/dev/ttyS' | sort -u | tr '\n' ' ')"
            echo "status=$(stat -c %%U /run/zelmord/status.json)"
            echo "logdir=$(stat -c %%U /var/log/zelmord)"
            echo "logfile=$(stat -c %%U:%%s /var/log/zelmord/zelmord.log)"
            echo "refused=$(journalctl -q -o cat -u zelmord -b | grep -ciE 'permission denied|operation not permitted|bad system call' || true)"
        """ % pid)
        facts = dict(l.split("=", 1) if "=" in l else l.split(":", 1) for l in out.splitlines() if l)
        problems = []
        if facts.get("user", "").strip() != "zelmord":
            problems.append("runs as %s" % facts.get("user"))
        for cap in ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"):
            if facts.get(cap) != "0000000000000000":
                problems.append("%s %s" % (cap, facts.get(cap)))
        if facts.get("NoNewPrivs") != "1":
            problems.append("NoNewPrivs %s" % facts.get("NoNewPrivs"))
        if facts.get("Seccomp") != "2":
            problems.append("no system call filter (Seccomp %s)" % facts.get("Seccomp"))
        for port in ("/dev/ttyS0", "/dev/ttyS1", "/dev/ttyS3"):
            if port not in facts.get("fds", ""):
                problems.append("%s not open (open: %s)" % (port, facts.get("fds", "").strip() or "none"))
        if facts.get("status") != "zelmord":
            problems.append("status file: %s" % facts.get("status"))
        if facts.get("logdir") != "zelmord":
            problems.append("log directory: %s" % facts.get("logdir"))
        owner, _, size = facts.get("logfile", ":").partition(":")
        if owner != "zelmord" or not size.isdigit() or int(size) == 0:
            problems.append("log file: %s" % facts.get("logfile"))
        if facts.get("refused", "0") != "0":
            problems.append("%s refusals in the journal" % facts.get("refused"))
        if problems:
            raise Failed("; ".join(problems))

    def c_zelmorctl(self):
        rc, out = self.agent.run("zelmorctl status")
        if rc != 0:
            raise Failed("zelmorctl status exited %d:\n%s" % (rc, out))
        missing = [p[0] for p in PACKS if p[0] not in out]
        if missing:
            raise Failed("zelmorctl status does not list %s:\n%s" % (", ".join(missing), out))

    def restarted_online(self, old_pid, since, timeout):
        self.agent.until("p=$(systemctl show -p MainPID --value zelmord); [ \"$p\" != 0 ] && [ \"$p\" != %d ]"
                         % old_pid, timeout, "a new daemon process")
        self.wait_online(len(PACKS))
        text = self.journal_since(since)
        missing = [p[0] for p in PACKS if "Battery %s is ONLINE" % p[0] not in text]
        if missing:
            raise Failed("after the restart no ONLINE for " + ", ".join(missing))
        return text

    def c_kill9(self):
        pid = self.main_pid()
        since = self.guest_time()
        self.agent.out("kill -9 %d" % pid)
        self.restarted_online(pid, since, RESTART_SEC + 60)

    def c_watchdog(self):
        pid = self.main_pid()
        since = self.guest_time()
        self.agent.out("kill -STOP %d" % pid)
        started = time.monotonic()
        self.restarted_online(pid, since, WATCHDOG_SEC + RESTART_SEC + 60)
        took = time.monotonic() - started
        text = self.agent.out("journalctl -q -o cat --no-pager -u zelmord --since @%s" % since)
        if "Watchdog timeout" not in text:
            raise Failed("the restart was not the watchdog's (no \"Watchdog timeout\" in the journal)")
        if took < WATCHDOG_SEC - 2:
            raise Failed("restarted after %.0f s, before WatchdogSec" % took)
        self.times.append(("  frozen daemon back online after", took))

    def stop_and_count(self, serials, limit):
        before = self.hub_lines()
        started = time.monotonic()
        rc, out = self.agent.run("systemctl stop zelmord", limit + 120)
        took = time.monotonic() - started
        if rc != 0:
            raise Failed("systemctl stop failed: " + out)
        result = self.show("Result")
        state = self.show("ActiveState")
        if state != "inactive" or result != "success":
            raise Failed("after the stop the unit is %s (result %s)" % (state, result))
        offline = {s for s, status in self.hub_events(before) if status == 1}
        missing = [s for s in serials if s not in offline]
        if missing:
            raise Failed("%d of %d OFFLINE reports did not reach the hub (first: 0x%08X)"
                         % (len(missing), len(serials), missing[0]))
        if took > limit:
            raise Failed("the stop took %.0f s, over %d s" % (took, limit))
        return took

    def c_stop(self):
        took = self.stop_and_count([p[3] for p in PACKS], UNIT_STOP_TIMEOUT)
        self.times.append(("  stop of %d batteries" % len(PACKS), took))
        self.agent.out("systemctl start zelmord", 120)
        self.wait_online(len(PACKS))

    def c_reboot(self):
        boot_id = "cat /proc/sys/kernel/random/boot_id"
        before = self.agent.out(boot_id)
        self.agent.out("systemd-run --no-block --on-active=1 systemctl reboot")
        started = time.monotonic()
        # Until the agent of the next boot answers (a command sent while the
        # guest goes down is not answered: asked again).
        while True:
            try:
                if self.agent.out(boot_id, 30) != before:
                    break
            except Failed:
                pass
            if time.monotonic() - started > 600:
                raise Failed("the guest did not come back within 600 s")
        self.times.append(("  reboot to the agent", time.monotonic() - started))
        self.agent.out("mountpoint -q /mnt/test || mount -o ro /dev/vdb /mnt/test")
        self.agent.until("systemctl is-active -q zelmord", 120, "zelmord active after the reboot")
        self.wait_online(len(PACKS))

    def c_unreadable_config(self):
        a = self.agent
        a.out("systemctl stop zelmord", 120)
        a.out("chmod 600 /etc/zelmord/zelmord.conf")  # root's only: unreadable for zelmord
        since = self.guest_time()
        try:
            a.run("systemctl start zelmord", 60)
            a.until("systemctl is-failed -q zelmord", 60, "the unit failed")
            # Three restart intervals: a restart loop would have started it again.
            a.out("sleep %d" % (3 * RESTART_SEC + 2))
            restarts = self.show("NRestarts")
            state = self.show("ActiveState")
            text = self.journal_since(since)
            if restarts != "0" or state != "failed":
                raise Failed("the unit restarts (NRestarts %s, %s)" % (restarts, state))
            if "cannot read the configuration file /etc/zelmord/zelmord.conf" not in text:
                raise Failed("no clear journal line:\n" + text[-1500:])
        finally:
            a.out("chmod 644 /etc/zelmord/zelmord.conf; systemctl reset-failed zelmord; systemctl start zelmord",
                  120)
        self.wait_online(len(PACKS))

    def c_many(self):
        a = self.agent
        a.out("cp /mnt/test/many/* /etc/opx/zelmord/devices/ && systemctl restart zelmord", 200)
        total = len(PACKS) + MANY
        self.wait_online(total, 400)
        took = self.stop_and_count([p[3] for p in PACKS + many_packs()], total + 60)
        if took <= UNIT_STOP_TIMEOUT:
            raise Failed("the stop took %.0f s: not longer than TimeoutStopSec, shows nothing" % took)
        self.times.append(("  stop of %d batteries" % total, took))
        a.out("rm /etc/opx/zelmord/devices/bat-ttyS3-* && systemctl start zelmord", 120)
        self.wait_online(len(PACKS))

    def c_upgrade(self):
        a = self.agent
        old = a.out("dpkg-query -W -f '${Version}' zelmord")
        rc, out = a.run("DEBIAN_FRONTEND=noninteractive apt-get install -y "
                        "-o Debug::NoLocking=1 /mnt/test/zelmord-newer.deb", 600)
        if rc != 0:
            raise Failed("the upgrade failed:\n" + out[-3000:])
        new = a.out("dpkg-query -W -f '${Version}' zelmord")
        if new == old:
            raise Failed("still version %s" % old)
        conf = a.out("cat /etc/zelmord/zelmord.conf")
        if "zelmord.tick.ms = 200" not in conf or "INFO, SYSLOG, FILE" not in conf:
            raise Failed("the edited conffile was not kept")
        a.until("systemctl is-active -q zelmord", 120, "zelmord active after the upgrade")
        self.wait_online(len(PACKS))

    def c_purge(self):
        a = self.agent
        rc, out = a.run("DEBIAN_FRONTEND=noninteractive apt-get purge -y -o Debug::NoLocking=1 zelmord", 600)
        if rc != 0:
            raise Failed("apt-get purge failed:\n" + out[-3000:])
        left = a.out(r"""
            for f in /usr/sbin/zelmord /usr/bin/zelmorctl /etc/zelmord /var/log/zelmord /run/zelmord \
                     /lib/systemd/system/zelmord.service /etc/systemd/system/multi-user.target.wants/zelmord.service \
                     /usr/lib/sysusers.d/zelmord.conf /lib/udev/rules.d/60-zelmord.rules /usr/share/doc/zelmord \
                     /usr/share/man/man8/zelmord.8.gz /var/lib/dpkg/info/zelmord.list; do
                [ -e "$f" ] && echo "$f"
            done
            pgrep -x zelmord >/dev/null && echo "a zelmord process"
            dpkg-query -W -f '${db:Status-Status}' zelmord 2>/dev/null | grep -v '^not-installed$' || true
            true
        """).split()
        if left:
            raise Failed("left after the purge: " + " ".join(left))

    def run_checks(self):
        self.check("the package installs with apt from its file, and starts", self.c_install)
        self.check("the unit is active", self.c_active)
        self.check("StatusText counts every battery online", self.c_status_text)
        self.check("the journal shows the banner and each battery ONLINE", self.c_journal)
        self.check("the daemon runs as zelmord without capabilities, confined, and reaches its ports, "
                   "status file and log directory", self.c_confined)
        self.check("zelmorctl status lists every battery", self.c_zelmorctl)
        self.check("kill -9: systemd starts the daemon again, the batteries come back ONLINE", self.c_kill9)
        self.check("SIGSTOP: the watchdog restarts the frozen daemon", self.c_watchdog)
        self.check("systemctl stop: every OFFLINE reaches the hub within TimeoutStopSec", self.c_stop)
        self.check("reboot: the service comes back by itself", self.c_reboot)
        self.check("an unreadable configuration fails clearly, without a restart loop", self.c_unreadable_config)
        self.check("a stop with %d batteries outlives TimeoutStopSec and reports every OFFLINE" % (len(PACKS) + MANY),
                   self.c_many)
        self.check("an upgrade keeps the edited conffile", self.c_upgrade)
        self.check("apt purge leaves none of the package's files", self.c_purge)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--image", required=True)
    ap.add_argument("--deb", required=True)
    ap.add_argument("--deb-newer", required=True)
    ap.add_argument("--hubsim", required=True)
    ap.add_argument("--packsim", required=True)
    ap.add_argument("--run", required=True)
    ap.add_argument("--only", action="append", default=[], help="run only these checks (method names)")
    args = ap.parse_args()
    # Stopped from outside: the emulator and the simulators go too.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    os.makedirs(args.run, exist_ok=True)
    gw = Gateway(args)
    ok = False
    try:
        try:
            gw.boot()
        except Failed as e:
            print("FAIL the gateway boots: %s (console: %s)" % (e, os.path.join(args.run, "console.log")))
            return 1
        print("PASS the gateway boots under systemd (%.0f s)" % gw.times[0][1], flush=True)
        gw.setup()
        if args.only:
            for name in args.only:
                gw.check(name, getattr(gw, name))
        else:
            gw.run_checks()
        ok = all(r[1] is None for r in gw.results)
    except Failed as e:
        print("FAIL %s" % e)
    finally:
        if not ok:
            try:
                with open(os.path.join(args.run, "journal.txt"), "w") as f:
                    f.write(gw.agent.out("journalctl -b --no-pager | tail -n 400", 60))
            except Exception:
                pass
        gw.stop()
    print("\nTimes:")
    for name, secs in gw.times:
        print("  %-70s %6.1f s" % (name, secs))
    failed = [r for r in gw.results if r[1] is not None]
    print("\n%d checks, %d failed" % (len(gw.results), len(failed)))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
