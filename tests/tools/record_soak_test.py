#!/usr/bin/env python3
"""The run record against what the devices themselves saw. A device holds a
package's component when the last session that took that component's
command received its data whole, as in the package, and answered WRITE OK
(the simulator's own log says so); `tavo-update history` must never say a
device holds a package unless it holds every component of it.

First two fixed cases, each beside a control: a record on a small disk
that fills after a first package was written (no device is written whose
start the record could not take, and one whose end it could not take reads
as interrupted, never as the older package), and a write the disk never
stops. Then a seeded randomized run: a few hundred runs of one record over a
handful of devices, the tool and the simulator killed, stopped and faulted
at random moments, the record's disk filled and emptied; after each run the
record is judged against the simulator's log. At the end a clean
--skip-written run leaves every device holding the last package, and a
further run sends nothing.

The disks are tmpfs mounts in a private mount namespace (unshare -m), never
the machine's; the addresses are 127.0.146.x, in the suites' network
namespace. Native build only.

usage: record_soak_test.py TVF TAVO-DEVSIM TAVO-UPDATE [RUNS [SEED]]
"""
import errno
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

tvf, devsim, update = (os.path.abspath(p) for p in sys.argv[1:4])
runs = int(sys.argv[4]) if len(sys.argv) > 4 else 200
seed = int(sys.argv[5]) if len(sys.argv) > 5 else random.SystemRandom().randrange(1 << 32)

if os.environ.get("LW_RECORD_SOAK_NAMESPACE") != "1":
    # The disks are mounted where only this test sees them.
    env = dict(os.environ, LW_RECORD_SOAK_NAMESPACE="1")
    argv = [sys.executable, os.path.abspath(__file__), tvf, devsim, update, str(runs), str(seed)]
    if subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode != 0:
        print("SKIP: no private mount namespace here (unshare -m): the record's disks cannot be made")
        sys.exit(0)
    os.execvpe("unshare", ["unshare", "-m"] + argv, env)

print("seed %d, %d runs (again: %s %s %s %s %d %d)" % (seed, runs, sys.argv[0], tvf, devsim, update, runs, seed),
      flush=True)
subprocess.run(["mount", "--make-rprivate", "/"], check=True)
work = tempfile.mkdtemp(prefix="record-soak.")
os.chdir(work)
failures = []
children = []
mounts = []


def fail(message):
    print("FAIL:", message, flush=True)
    failures.append(message)


def disk(name, size):
    os.mkdir(name)
    # A record's folder is its writers' alone (a tmpfs is made writable by all).
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s,mode=0700" % size, "tmpfs", name], check=True)
    mounts.append(name)
    return name


def fill(folder):
    """Takes every free page of the disk: the record keeps only the room left in its last page."""
    with open(os.path.join(folder, "filler"), "ab", buffering=0) as f:
        for size in (65536, 4096, 1):
            try:
                while True:
                    f.write(b"\0" * size)
            except OSError as e:
                if e.errno != errno.ENOSPC:
                    raise


def empty(folder):
    try:
        os.remove(os.path.join(folder, "filler"))
    except FileNotFoundError:
        pass


def build(name, software, version):
    args = [tvf, "build", "-o", name, "--version", version, "--date", "2026-12-17 09:00:00"]
    if software:
        with open(name + ".soft", "wb") as f:
            f.write(random.Random(name).randbytes(software))
        args += ["--software", name + ".soft"]
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL)
    return name


def sha256(path):
    return subprocess.run(["sha256sum", path], capture_output=True, text=True, check=True).stdout.split()[0]


class Simulator:
    """tavo-devsim expecting one package, its log kept for the judge."""

    count = 0

    def __init__(self, package, addresses, *faults):
        Simulator.count += 1
        self.package = package
        self.log = "sim-%d.log" % Simulator.count
        self.process = subprocess.Popen([devsim, "--listen", addresses, "--expect", package] + list(faults),
                                        stdout=open(self.log, "w"), stderr=subprocess.STDOUT)
        children.append(self.process)
        end = time.monotonic() + 60
        while time.monotonic() < end and "listening on" not in self.text() and "refusing" not in self.text():
            if self.process.poll() is not None:
                break
            time.sleep(0.01)
        if "listening on" not in self.text() and "refusing" not in self.text():
            fail("the simulator did not start: " + self.text())

    def text(self):
        with open(self.log, errors="replace") as f:
            return f.read()

    def stop(self):
        if self.process.poll() is None:
            os.kill(self.process.pid, signal.SIGCONT)
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        return self.text()

    def sessions(self):
        return self.text().count(": connected")


class Devices:
    """What each device holds by what it saw: component word -> package, None when it may hold part of one."""

    line = re.compile(r'^(\S+) session (\d+): (.*)$')

    def __init__(self):
        self.held = {}

    def take(self, log, package):
        taking = {}  # (address, session) -> (word, what it held before the command)
        for text in log.splitlines():
            m = self.line.match(text)
            if not m:
                continue
            address, session, said = m.group(1), m.group(2), m.group(3)
            held = self.held.setdefault(address, {})
            key = (address, session)
            command = re.match(r'command "(TAVO|FPGA|VSTR) VER UP START', said)
            if command:
                word = command.group(1)
                # From its command on, the device may have begun on the component.
                taking[key] = (word, held.get(word))
                held[word] = None
            elif key in taking and said.startswith('sent "VER UP START NG'):
                word, before = taking.pop(key)
                held[word] = before  # refused: as it was
            elif key in taking and said.startswith('sent "WRITE OK'):
                word, _ = taking.pop(key)
                held[word] = package  # with --expect, only data as in the package is answered so

    def holds(self, address, package, words):
        held = self.held.get(address, {})
        return all(held.get(word) == package for word in words)


packages = {}  # sha256 -> (path, the words it writes)


def add_package(path, words):
    packages[sha256(path)] = (path, words)
    return path


def history(record):
    p = subprocess.run([update, "history", "--json", record], capture_output=True, text=True, timeout=60)
    if p.returncode != 0:
        fail("history %s: exit %d %s" % (record, p.returncode, p.stderr))
        return {}
    return {row["address"]: row for row in map(json.loads, p.stdout.splitlines())}


judged = {}  # the states history gave, counted


def judge(record, devices, addresses, when):
    """No device said to hold a package unless it holds every component of it; the rows agree with themselves."""
    rows = history(record)
    for address in addresses:
        row = rows.get(address)
        if row is None:
            continue
        holds = row["holds"]
        judged[row["state"]] = judged.get(row["state"], 0) + 1
        if row["state"] == "written" and holds is not None:
            path, words = packages[holds["sha256"]]
            if not devices.holds(address, path, words):
                fail("%s: %s says it holds %s, but it saw %s" % (when, address, path, devices.held.get(address)))
        elif holds is not None:
            fail("%s: %s holds %s by a record whose state is %s" % (when, address, holds, row["state"]))
        if row.get("may_be_writing"):
            fail("%s: %s may be writing, though no run holds the record" % (when, address))
    return rows


def tool(args, timeout=120, **popen):
    popen.setdefault("stdout", subprocess.DEVNULL)
    p = subprocess.run([update] + args, stderr=subprocess.PIPE, text=True, timeout=timeout, **popen)
    return p.returncode, p.stderr


small = add_package(build("p1.tvf", 30000, "1.0"), ("TAVO", "VSTR"))
other = add_package(build("p2.tvf", 30000, "2.0"), ("TAVO", "VSTR"))
version_only = add_package(build("p3.tvf", 0, "3.0"), ("VSTR",))


def full_disk():
    # A record on a 256 KiB disk that fills after a first package was written to
    # twelve devices: the disk keeps room for the next run's first line and five
    # of its starts. The five are written and read as interrupted (their ends lost),
    # the seven others are never connected to and still hold the first package.
    full = disk("full", "256k")
    room = disk("room", "256k")
    twelve = ["127.0.146.%d" % i for i in range(21, 33)]
    control = ["127.0.146.%d" % i for i in range(41, 53)]
    for folder, fleet in ((full, twelve), (room, control)):
        record = os.path.join(folder, "site.log")
        addresses = "%s-%s" % (fleet[0], fleet[-1].split(".")[-1])
        devices = Devices()
        sim = Simulator(small, addresses)
        status, err = tool(["-q", "--skip-written", "--log", record, small] + fleet)
        if status != 0:
            fail("the first package, on %s: exit %d %s" % (folder, status, err))
        devices.take(sim.stop(), small)
        if folder == full:
            first_line = len(open(record, "rb").readline())
            start = len(json.dumps({"address": fleet[-1], "attempt": 1, "event": "start", "run": "0" * 16,
                                    "time": "2026-12-17T09:00:00.000Z"}, separators=(",", ":"))) + 1
            slack = first_line + 5 * start + start // 2
            pad = (-os.path.getsize(record) - slack) % 4096
            pad += 4096 if pad < 16 else 0
            with open(record, "a") as f:
                f.write(json.dumps({"note": "x" * (pad - 12)}, separators=(",", ":")) + "\n")
            fill(folder)
        sim = Simulator(other, addresses)
        status, err = tool(["--skip-written", "-j", "12", "--log", record, other] + fleet)
        sim_text = sim.stop()
        devices.take(sim_text, other)
        rows = judge(record, devices, fleet, "the full disk" if folder == full else "its control")
        written = [a for a in fleet if ("%s session 1: connected" % a) in sim_text]
        if folder == full:
            said = "tavo-update: the log %s cannot take a device's start (No space left on device): " \
                   "no further device was started\n" % record
            if status != 4 or err != said:
                fail("a start the full log could not take: exit %d, %r" % (status, err))
            if len(written) != 5:
                fail("the full disk: %d devices written, not the 5 whose starts fit: %s" % (len(written), sim_text))
            for a in fleet:
                want = ("interrupted", None) if a in written else ("written", sha256(small))
                got = (rows[a]["state"], rows[a]["holds"] and rows[a]["holds"]["sha256"])
                if got != want:
                    fail("the full disk: %s reads %s, not %s" % (a, got, want))
            p = subprocess.run([update, "--check", "--json", "--skip-written", "--log", record, small] + fleet,
                               capture_output=True, text=True, timeout=60)
            would = [e["address"] for e in map(json.loads, p.stdout.splitlines())
                     if e["event"] == "check" and e["would_write"]]
            if would != written:
                fail("the full disk: --check of the first package would write %s, not %s" % (would, written))
            empty(folder)
            sim = Simulator(other, addresses)
            for attempt in ("with room again", "once more"):
                status, err = tool(["-q", "--skip-written", "-j", "12", "--log", record, other] + fleet)
                if status != 0:
                    fail("the full disk, %s: exit %d %s" % (attempt, status, err))
                if attempt == "with room again":
                    sessions = sim.sessions()
            sim_text = sim.stop()
            if sim.sessions() != sessions or sessions != 2 * len(fleet):
                fail("the full disk mended: %d sessions, then %d more" % (sessions, sim.sessions() - sessions))
            devices.take(sim_text, other)
            rows = judge(record, devices, fleet, "the full disk mended")
        else:
            if status != 0 or len(written) != len(fleet):
                fail("the control: exit %d, %d written %s" % (status, len(written), err))
        if any(rows[a]["state"] != "written" or rows[a]["holds"]["sha256"] != sha256(other) for a in fleet):
            fail("%s: not every device holds the second package at the end: %s" % (folder, rows))


def soak():
    # The randomized run: one record, four devices, the world moving.
    rng = random.Random(seed)
    site = disk("site", "8m")
    record = os.path.join(site, "site.log")
    fleet = ["127.0.146.%d" % i for i in range(1, 5)]
    addresses = "127.0.146.1-4"
    devices = Devices()
    faults = [["--ng", "start"], ["--ng", "file:TAVO"], ["--garbage", "start"], ["--stall", "start"],
              ["--stall", "write-ok"], ["--close-after", "9000:TAVO"], ["--reset-after", "4:VSTR"],
              ["--ng", "write-ok"], ["--garbage", "start:VSTR"], ["--ng", "start:VSTR"]]
    signals = [signal.SIGKILL, signal.SIGKILL, signal.SIGTERM, signal.SIGINT]
    last = small
    started_at = time.monotonic()
    for number in range(1, runs + 1):
        package = rng.choice([small, other, version_only, last])
        last = package
        # Half the runs meet a fault (most of them at each device's first session
        # only), a third of them a signal, a few a device killed or stopped.
        plan = {"package": package, "faults": rng.choice(faults) if rng.random() < 0.5 else [],
                "faults_for": rng.random() < 0.6, "rate": rng.random() < 0.3, "no_device": rng.random() < 0.05,
                "skip": rng.random() < 0.8, "j": rng.randint(1, 4), "retries": rng.choice([0, 0, 1, 2]),
                "retry_any": rng.random() < 0.2, "fill": rng.random() < 0.12, "empty": rng.random() < 0.35,
                "kill": rng.choice(signals) if rng.random() < 0.3 else None, "kill_at": rng.uniform(0, 1.0),
                "device_fault": rng.choice(["kill", "stop"]) if rng.random() < 0.15 else None,
                "device_at": rng.uniform(0, 1.0)}
        when = "run %d of seed %d (%s)" % (number, seed, plan)
        if plan["fill"]:
            fill(site)
        elif plan["empty"]:
            empty(site)
        sim = None
        if not plan["no_device"]:
            extra = list(plan["faults"]) + (["--rate", "120000"] if plan["rate"] else [])
            extra += ["--faults-for", "1"] if plan["faults_for"] and plan["faults"] else []
            sim = Simulator(package, addresses, *extra)
        args = [update, "--json", "--log", record, "-j", str(plan["j"]), "--reply-wait", "1",
                "--retries", str(plan["retries"]), "--retry-wait", "0.1"]
        args += ["--skip-written"] if plan["skip"] else []
        args += ["--retry-any"] if plan["retry_any"] else []
        out = open("run-%d.out" % number, "w")
        p = subprocess.Popen(args + [package] + fleet, stdout=out, stderr=subprocess.STDOUT)
        children.append(p)
        begun = time.monotonic()
        moments = sorted([(plan["kill_at"], "tool") if plan["kill"] else (None, None),
                          (plan["device_at"], "device") if plan["device_fault"] and sim else (None, None)],
                         key=lambda m: m[0] if m[0] is not None else 99)
        for at, what in moments:
            if at is None:
                continue
            while p.poll() is None and time.monotonic() - begun < at:
                time.sleep(0.005)
            if what == "tool" and p.poll() is None:
                p.send_signal(plan["kill"])
            elif what == "device" and sim.process.poll() is None:
                sim.process.send_signal(signal.SIGKILL if plan["device_fault"] == "kill" else signal.SIGSTOP)
        if plan["device_fault"] == "stop" and sim:
            time.sleep(rng.uniform(0.2, 1.5))
            os.kill(sim.process.pid, signal.SIGCONT)
        try:
            status = p.wait(120)
        except subprocess.TimeoutExpired:
            p.kill()
            status = p.wait()
            fail("%s: the tool hung" % when)
        out.close()
        # A signal before the tool watches for it (its first moment) ends it as the system does.
        allowed = {0, 3, 4, 130} | ({-plan["kill"]} if plan["kill"] else set())
        if status not in allowed:
            fail("%s: exit %d: %s" % (when, status, open("run-%d.out" % number).read()[-2000:]))
        if sim:
            devices.take(sim.stop(), package)
        judge(record, devices, fleet, when)
        if failures:
            break
    print("%d runs in %.0f s; the devices read as %s" % (number, time.monotonic() - started_at,
                                                        ", ".join("%s %d" % kv for kv in sorted(judged.items()))),
          flush=True)

    # A clean run with room: every device holds the last package, and a further run sends nothing.
    empty(site)
    sim = Simulator(last, addresses)
    status, err = tool(["-q", "--skip-written", "--log", record, last] + fleet)
    if status != 0:
        fail("the clean run: exit %d %s" % (status, err))
    devices.take(sim.stop(), last)
    rows = judge(record, devices, fleet, "after the clean run")
    for address in fleet:
        if rows.get(address, {}).get("holds") is None or rows[address]["holds"]["sha256"] != sha256(last):
            fail("after the clean run %s does not hold %s: %s" % (address, last, rows.get(address)))
        elif not devices.holds(address, last, packages[sha256(last)][1]):
            fail("after the clean run %s did not take %s: %s" % (address, last, devices.held.get(address)))
    sim = Simulator(last, addresses)
    status, err = tool(["-q", "--skip-written", "--log", record, last] + fleet)
    if status != 0 or sim.sessions() != 0:
        fail("a further run: exit %d, %d sessions %s" % (status, sim.sessions(), err))
    sim.stop()


try:
    full_disk()
    soak()
finally:
    for c in children:
        if c.poll() is None:
            c.kill()
            c.wait()
    os.chdir("/")
    for folder in reversed(mounts):
        subprocess.run(["umount", os.path.join(work, folder)])
    shutil.rmtree(work, ignore_errors=True)
if failures:
    print("%d failure(s); seed %d" % (len(failures), seed))
    sys.exit(1)
print("the record told the truth in every run (seed %d)" % seed)
