#!/usr/bin/env python3
"""tavo-update and tavo-devsim where the system or the device says no: the
terminal closes, the reader of standard output goes away or stops reading,
output is lost, memory and descriptors run short, a device never completes
the connection or floods zero bytes, bytes that are not UTF-8, two runs on
one package, the terminal's size. Each case ends with a report that matches
what the device side received. Native build only; loopback 127.0.16-19.x, in
the suites' network namespace.

usage: update_hostile_test.py TVF TAVO-DEVSIM TAVO-UPDATE
"""
import json
import os
import pty
import re
import resource
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time

tvf, devsim, update = sys.argv[1:4]
work = tempfile.mkdtemp(prefix="hostile.")
os.chdir(work)
failures = []
children = []


def fail(message):
    print("FAIL:", message)
    failures.append(message)


def check(condition, message):
    if not condition:
        fail(message)
    return condition


def build(name, software, fpga=0, version="5.0"):
    with open(name + ".soft", "wb") as f:
        f.write(os.urandom(software))
    args = [tvf, "build", "-o", name, "--software", name + ".soft", "--version", version, "--date",
            "2026-12-16 10:00:00"]
    if fpga:
        with open(name + ".fpga", "wb") as f:
            f.write(os.urandom(fpga))
        args += ["--fpga", name + ".fpga"]
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL)
    return name


class Simulator:
    """tavo-devsim in the background, its log read as it grows."""

    def __init__(self, *args, **popen):
        self.log = "sim-%d.log" % len(children)
        self.process = subprocess.Popen([devsim] + list(args), stdout=open(self.log, "w"),
                                        stderr=subprocess.STDOUT, **popen)
        children.append(self.process)
        if not self.wait_for("listening on|refusing connections", 60):
            fail("the simulator did not start: " + self.text())

    def text(self):
        with open(self.log, errors="replace") as f:
            return f.read()

    def wait_for(self, pattern, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if re.search(pattern, self.text()):
                return True
            if self.process.poll() is not None:
                return bool(re.search(pattern, self.text()))
            time.sleep(0.02)
        return False

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
        return self.text()


def events(text):
    """Every line parsed as JSON: a line that is not is a failure."""
    out = []
    for line in text.splitlines():
        if line.strip():
            try:
                out.append(json.loads(line))
            except ValueError:
                fail("not a JSON line: %r" % line[:200])
    return out


def done(evs):
    return {e["address"]: e for e in evs if e.get("event") == "done"}


def run(args, timeout=60, **popen):
    """tavo-update to its end: (status, stdout, stderr)."""
    popen.setdefault("stdout", subprocess.PIPE)
    p = subprocess.run([update] + args, stderr=subprocess.PIPE, timeout=timeout, **popen)
    return p.returncode, (p.stdout or b"").decode(errors="replace"), p.stderr.decode(errors="replace")


def matches_device_side(report, sim_text, address):
    """The report agrees with the simulator serving a fleet: every component
    reported ok was confirmed by the device; a component the device confirmed
    is reported ok, or it is the one an interrupt cut after all its data went
    (the confirmation then never read); no component's bytes at the device
    exceed what the report says was sent."""
    lines = [l[len(address) + 1:] for l in sim_text.splitlines() if l.startswith(address + " ")]
    confirmed = sum(1 for l in lines if 'sent "WRITE OK' in l)
    ok = sum(1 for c in report["components"] if c["mark"] == "ok")
    cut = [c for c in report["components"] if c["mark"] == "failed"]
    whole_but_unconfirmed = report.get("interrupted") and cut and cut[0]["bytes"] > 0 and \
        "partial image" in report["message"]
    if confirmed != ok and not (whole_but_unconfirmed and confirmed == ok + 1):
        return fail("%s: %d components reported ok, the device confirmed %d (%s)" %
                    (address, ok, confirmed, report["message"]))
    received = []
    for l in lines:
        m = re.search(r"(?:received|after) (\d+) data bytes", l)
        if m:
            received.append(int(m.group(1)))
    sent = sum(c["bytes"] for c in report["components"])
    check(sum(received) <= sent, "%s: the device received %d bytes, the report says %d were sent" %
          (address, sum(received), sent))


small = build("small.tvf", 20000, 10000)
big = build("big.tvf", 3 << 20, 1 << 20)

# 0. Zero bytes without end after the data: outcome 7 within the stall limit.
sim = Simulator("--listen", "127.0.16.1", "--expect", small, "--zero-flood", "file")
# (run's timeout catches a run that the stall limit would not end)
status, out, err = run(["--json", "--reply-wait", "1", small, "127.0.16.1"], timeout=60)
d = done(events(out)).get("127.0.16.1", {})
check(status == 3 and d.get("outcome") == 7, "zero flood: status %d, %s" % (status, d))
sim.stop()

# 1. The terminal closes (SIGHUP) at several moments: exit 130, every device
# in flight reported interrupted, the summary written, the report as the
# device saw it.
for delay in (0.05, 0.4, 1.0):
    sim = Simulator("--listen", "127.0.16.10-12", "--expect", big, "--rate", "4000000")
    p = subprocess.Popen([update, "--json", "--log", "hup.log", big, "127.0.16.10", "127.0.16.11", "127.0.16.12"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    sim.wait_for("connected", 60)
    time.sleep(delay)
    p.send_signal(signal.SIGHUP)
    out, err = p.communicate(timeout=30)
    evs = events(out.decode())
    check(p.returncode == 130, "SIGHUP after %.2f s: exit %d %s" % (delay, p.returncode, err.decode()))
    check(evs and evs[-1]["event"] == "summary" and evs[-1]["interrupted"], "SIGHUP: no summary")
    reports = done(evs)
    check(len(reports) == 3, "SIGHUP: %d done events" % len(reports))
    sim_text = sim.stop()
    for address, report in reports.items():
        matches_device_side(report, sim_text, address)
        if report["outcome"] != 0:
            check(report.get("interrupted") is True, "SIGHUP: %s not reported interrupted" % address)
    os.remove("hup.log")

# 2. The reader goes away (| head -1): no SIGPIPE death, the log learns every
# device's fate, the status is not 0.
sim = Simulator("--listen", "127.0.16.20-22", "--expect", big)
shell = "'%s' --log gone.log '%s' 127.0.16.20 127.0.16.21 127.0.16.22 | head -1; exit ${PIPESTATUS[0]}" % (update, big)
p = subprocess.run(["bash", "-c", shell], capture_output=True, timeout=60)
check(p.returncode not in (0, 141), "| head -1: exit %d" % p.returncode)
check(b"output is incomplete" in p.stderr, "| head -1: standard error says nothing: %r" % p.stderr)
logged = events(open("gone.log").read())
check(len(done(logged)) == 3 and logged[-1]["event"] == "summary", "| head -1: the log lacks devices: %s" % logged)
sim_text = sim.stop()
for address, report in done(logged).items():
    matches_device_side(report, sim_text, address)

# A reader that stops reading: the fleet goes on, Ctrl+C still ends it at once.
sim = Simulator("--listen", "127.0.17.1-250", "--expect", small)
read_end, write_end = os.pipe()
addresses = ["127.0.17.%d" % i for i in range(1, 251)]
p = subprocess.Popen([update, "--json", "-j", "64", "--log", "stuck.log", small] + addresses, stdout=write_end,
                     stderr=subprocess.PIPE)
os.close(write_end)
deadline = time.monotonic() + 60
while time.monotonic() < deadline and p.poll() is None:
    if os.path.exists("stuck.log") and open("stuck.log").read().count('"done"') >= 150:
        break
    time.sleep(0.05)
p.send_signal(signal.SIGINT)
try:
    err = p.communicate(timeout=60)[1]
except subprocess.TimeoutExpired:
    p.kill()
    err = b""
    fail("a reader that stopped reading held the interrupt")
check(p.returncode == 130, "stopped reader: exit %s %s" % (p.returncode, err))
logged = events(open("stuck.log").read())
check(logged and logged[-1]["event"] == "summary" and len(done(logged)) == 250,
      "stopped reader: the log has %d of 250 devices" % len(done(logged)))
os.close(read_end)
sim_text = sim.stop()
for address, report in done(logged).items():
    matches_device_side(report, sim_text, address)

# 3. Output that is lost is not success.
sim = Simulator("--listen", "127.0.16.30", "--expect", small)
with open("/dev/full", "w") as full:
    status, _, err = run(["--json", small, "127.0.16.30"], stdout=full)
check(status == 4 and "output is incomplete" in err, "--json >/dev/full: %d %s" % (status, err))
p = subprocess.run(["bash", "-c", "'%s' '%s' 127.0.16.30 >&-" % (update, small)], capture_output=True, timeout=60)
check(p.returncode == 4 and b"closed" in p.stderr, ">&-: %d %r" % (p.returncode, p.stderr))

def on_small_disk(script, size="128k"):
    """A shell script run with ./disk a tmpfs of SIZE of its own (a private
    mount namespace): the machine's disks are never filled. Root's alone, as
    a record's folder must be (a tmpfs is made writable by all)."""
    os.makedirs("disk", exist_ok=True)
    return subprocess.run(["unshare", "-m", "bash", "-c",
                           "set -u; mount --make-rprivate / && mount -t tmpfs -o size=%s,mode=0755 tmpfs disk && %s" % (size, script)],
                          capture_output=True, timeout=300)


# A log that cannot take the run's first line: no device is written that the record would not tell of.
sessions = sim.text().count(": connected")
p = on_small_disk("head -c 200k /dev/zero >disk/filler 2>/dev/null; '%s' -q --log disk/full.log '%s' 127.0.16.30; "
                  "echo status=$?" % (update, small))
check(b"status=4" in p.stdout and b"the log disk/full.log cannot take the run's first line: nothing was sent" in p.stderr,
      "a log on a full disk: %r %r" % (p.stdout, p.stderr))
check(sim.text().count(": connected") == sessions, "a device was written with no record of it: %s" % sim.text())
status, _, err = run(["-q", small, "127.0.16.30"], stdout=subprocess.DEVNULL)
check(status == 0, "a good run: %d %s" % (status, err))
sim.stop()

# A log shared by two runs on a disk that fills up: no line is cut, no byte of
# another run's line touched, no NUL bytes; each run says its log is incomplete
# (or that it could not take a start, and started no more devices).
shared_fleet = " ".join("127.0.16.%d" % i for i in range(100, 140))
sim = Simulator("--listen", "127.0.16.100-139", "--expect", small)
for attempt in range(12):
    p = on_small_disk(
        "head -c %dk /dev/zero >disk/filler 2>/dev/null; "
        "for r in 1 2; do '%s' -q -j 40 --log disk/shared.log '%s' %s 2>err$r.txt; echo $? >status$r.txt & done; wait; "
        "cp disk/shared.log shared.log" % (88 + attempt, update, small, shared_fleet), size="128k")
    log = open("shared.log", "rb").read()
    statuses = [open("status%d.txt" % r).read().strip() for r in (1, 2)]
    check(b"\0" not in log, "shared full log, try %d: NUL bytes" % attempt)
    whole = True
    for line in log.split(b"\n")[:-1]:
        try:
            json.loads(line)
        except ValueError:
            whole = False
    check(whole and log.endswith(b"\n"), "shared full log, try %d: a line that is not whole: %r" % (attempt, log[-200:]))
    for r, status in zip((1, 2), statuses):
        err = open("err%d.txt" % r).read()
        said = "is incomplete" in err or "cannot take a device's start" in err
        check(status == "0" or (status == "4" and said),
              "shared full log, try %d, run %d: exit %s %s" % (attempt, r, status, err))
sim.stop()

# 4. Memory and descriptors run short: every device written, fewer at once
# where the descriptors are too few (said). Under a small address space the
# one loop writes them all at once: no thread a device to run out of.
sim = Simulator("--listen", "127.0.18.1-100", "--expect", small)
fleet = ["127.0.18.%d" % i for i in range(1, 101)]


def limit_address_space():
    resource.setrlimit(resource.RLIMIT_AS, (260 << 20, 260 << 20))


status, out, err = run(["--json", "-j", "100", small] + fleet, preexec_fn=limit_address_space, timeout=120)
reports = done(events(out))
check(status == 0 and len(reports) == 100, "memory short: exit %d, %d reports, %s" % (status, len(reports), err[-300:]))
check(err == "", "memory short: standard error: %s" % err[-300:])
sim_text = sim.stop()
for address, report in reports.items():
    matches_device_side(report, sim_text, address)
sim = Simulator("--listen", "127.0.18.1-100", "--expect", small)


def limit_descriptors():
    resource.setrlimit(resource.RLIMIT_NOFILE, (40, 40))


status, out, err = run(["--json", "-j", "100", small] + fleet, preexec_fn=limit_descriptors, timeout=120)
reports = done(events(out))
check(status == 0 and len(reports) == 100, "descriptors short: exit %d, %d reports %s" % (status, len(reports), err))
check("ulimit -n" in err, "descriptors short: the reason is not said: %s" % err)
sim_text = sim.stop()
for address, report in reports.items():
    matches_device_side(report, sim_text, address)

# The simulator under a memory limit serves every connection from its one
# loop (no thread a session to run out of), and lives.
sim = Simulator("--listen", "127.0.18.101-164", "--expect", small, "--program-ms", "2000",
                preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (200 << 20, 200 << 20)))
status, out, err = run(["--json", "-j", "64", small] + ["127.0.18.%d" % i for i in range(101, 165)], timeout=120)
check(sim.process.poll() is None, "the simulator died under a memory limit: %s" % sim.text()[-500:])
check(status == 0, "the simulator under a memory limit: exit %d %s %s" % (status, err[-300:], sim.text()[-500:]))
sim_text = sim.stop()
for address, report in done(events(out)).items():
    matches_device_side(report, sim_text, address)

# 5. A device that never completes the connection (its accept queue full).
hung = socket.socket()
hung.bind(("127.0.16.40", 35600))
hung.listen(0)
fillers = []
for _ in range(3):
    s = socket.socket()
    s.setblocking(False)
    s.connect_ex(("127.0.16.40", 35600))
    fillers.append(s)


def ss(*args):
    return subprocess.run(["ss", "-Htn"] + list(args), capture_output=True, text=True).stdout


def backlog_full():
    """The listener's queue (Recv-Q) holds more than its backlog (Send-Q) allows."""
    return any(int(line.split()[1]) > int(line.split()[2])
               for line in ss("-l", "src", "127.0.16.40:35600").splitlines())


deadline = time.monotonic() + 60
while time.monotonic() < deadline and not backlog_full():
    time.sleep(0.02)
check(backlog_full(), "the hung listener's backlog never filled: %s" % ss("-l"))
status, out, err = run(["--json", "--reply-wait", "1", small, "127.0.16.40"], timeout=60)
d = done(events(out)).get("127.0.16.40", {})
check(status == 3 and d.get("outcome") == 3 and d.get("reason") == "no answer to the connection within 1 s",
      "hung connect: %d %s" % (status, d))
# Interrupted while its connect waits (its handshake unanswered: SYN-SENT).
p = subprocess.Popen([update, "--json", small, "127.0.16.40"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
deadline = time.monotonic() + 60
while time.monotonic() < deadline and "127.0.16.40:35600" not in ss("state", "syn-sent"):
    time.sleep(0.02)
check("127.0.16.40:35600" in ss("state", "syn-sent"), "the run's connect never waited: %s" % ss("-a"))
p.send_signal(signal.SIGTERM)
out = p.communicate(timeout=60)[0].decode()
d = done(events(out)).get("127.0.16.40", {})
check(p.returncode == 130 and d.get("message") == "interrupted before any byte was sent",
      "interrupted connect: %d %s" % (p.returncode, d))
for s in fillers:
    s.close()
hung.close()

# 6. Bytes that are not UTF-8: every JSON line valid, the version as the window shows it.
odd = build("odd.tvf", 1000, version="é€")
odd_name = os.fsencode("caf\xe9-") + b"\xff.tvf"
os.link(odd, odd_name)
sim = Simulator("--listen", "127.0.16.50", "--expect", odd)
p = subprocess.run([os.fsencode(update), b"--json", b"--log", b"odd.log", odd_name, b"127.0.16.50"],
                   capture_output=True, timeout=60)
evs = events(p.stdout.decode("utf-8"))
package = [e for e in evs if e["event"] == "package"]
check(p.returncode == 0 and package, "non-UTF-8 path: exit %d %r" % (p.returncode, p.stderr))
if package:
    check("é€" in package[0]["version"], "version: %r" % package[0]["version"])
    check(package[0].get("path_escaped") is True and "\\xFF" in package[0]["path"], "path: %r" % package[0])
events(open("odd.log", encoding="utf-8").read())
sim.stop()

# The record's user is who runs it, whatever a long line of the password file holds.
with open("/etc/passwd") as f:
    real = f.read()
head = "longname:x:4321:4321:"
with open("passwd", "w") as f:
    f.write(head + "c" * (1023 - len(head)) + "mallory:x:%d:0::/:/bin/sh\n" % os.geteuid() + real)
p = subprocess.run(["unshare", "-m", "bash", "-c", "mount --make-rprivate / && mount --bind passwd /etc/passwd && "
                    "exec '%s' --check --json '%s' 127.0.16.70" % (update, small)], capture_output=True, timeout=60)
package = [e for e in events(p.stdout.decode()) if e["event"] == "package"]
me = subprocess.run(["id", "-un"], capture_output=True, text=True).stdout.strip()
check(package and package[0]["user"] == me, "user with a long password line: %r (id -un: %s)" % (package, me))

# 8. A component the simulator cannot keep is answered NG, never WRITE OK.
os.makedirs("keep/127.0.16.61/TAVO.bin")  # a folder where the file goes
os.makedirs("keep/127.0.16.62")
os.symlink("/dev/full", "keep/127.0.16.62/TAVO.bin")  # a file whose writes fail
sim = Simulator("--listen", "127.0.16.61-62", "--expect", small, "--out", "keep")
status, out, err = run(["--json", small, "127.0.16.61", "127.0.16.62"])
reports = done(events(out))
check(status == 3 and all(r["outcome"] == 8 for r in reports.values()) and len(reports) == 2,
      "unkept components: %d %s" % (status, reports))
check('sent "WRITE OK' not in sim.stop(), "the simulator confirmed a write it could not keep")

# 9. Two runs on one package, and two simulators expecting it.
sim_a = Simulator("--listen", "127.0.16.70", "--expect", small)
sim_b = Simulator("--listen", "127.0.16.71", "--expect", small)
runs = [subprocess.Popen([update, "-q", small, a], stderr=subprocess.PIPE) for a in ("127.0.16.70", "127.0.16.71")]
results = [(r.wait(60), r.stderr.read().decode()) for r in runs]
check(all(s == 0 for s, _ in results), "two runs on one package: %s" % results)
sim_a.stop()
sim_b.stop()
p = subprocess.run([tvf, "build", "-o", "twice.tvf", "--software", "small.tvf.soft", "--fpga", "small.tvf.soft",
                    "--version", "1", "--date", "2026-12-16 10:00:00"], capture_output=True)
check(p.returncode == 0, "one image given twice: %r" % p.stderr)
status, _, err = run([os.path.join(work, "missing.tvf"), "127.0.16.70"])
check(status == 1 and "File open error (No such file or directory)" in err, "a missing package: %s" % err)

# 10. Smaller ones.
for bad in ("nan", "inf", "-1"):
    status, _, err = run(["--reply-wait", bad, small, "127.0.16.80"])
    check(status == 2, "--reply-wait %s: exit %d" % (bad, status))
with open("bom.txt", "wb") as f:
    f.write(b"\xef\xbb\xbf127.0.16.80\r\n")
with open("nul.txt", "wb") as f:
    f.write(b"\x00127.0.16.80\n")
with open("long.txt", "wb") as f:
    f.write(b"1" * (10 << 20) + b"\n")
sim = Simulator("--listen", "127.0.16.80", "--expect", small)
status, _, err = run(["-q", small, "-f", "bom.txt"])
check(status == 0, "a devices file with a byte-order mark: %d %s" % (status, err))
status, _, err = run(["-q", small, "-f", "nul.txt"])
check(status == 2 and "\\x00127.0.16.80" in err and "line 1" in err, "a NUL in the devices file: %s" % err)
status, _, err = run(["-q", small, "127.0.16.80", "-f", work])
check(status == 2 and "Is a directory" in err, "-f DIR: %d %s" % (status, err))
status, _, err = run(["-q", small, "-f", "long.txt"])
check(status == 2 and len(err) < 400, "a 10 MB line: %d bytes on standard error" % len(err))
with open("many.txt", "w") as f:
    for i in range(100000):
        f.write("10.%d.%d.%d\n" % (i >> 16, (i >> 8) & 255, i & 255))
    f.write("10.0.0.7\n")
start = time.monotonic()
status, _, err = run(["-q", small, "-f", "many.txt"])
check(status == 2 and "10.0.0.7 is given twice" in err, "100,001 addresses, one twice: %d %s" % (status, err))
sim.stop()
# A device that stops reading part-way: said so, and its bytes are what it took
# (a component its buffers hold whole cannot be told from a slow device).
sim = Simulator("--listen", "127.0.16.81", "--expect", big, "--stall-reading", "5000")
status, out, _ = run(["--json", "--reply-wait", "1", big, "127.0.16.81"])
d = done(events(out)).get("127.0.16.81", {})
check(d.get("outcome") in (5, 7) and "stopped taking data" in d.get("reason", ""), "a device that stops reading: %s" % d)
check(d and d["components"][0]["bytes"] < 3 << 20, "a device that stopped reading is reported with every byte: %s" % d)
sim.stop()

# 11. The terminal: at most what fits, never wider than it, plain where it cannot move the cursor.
sim = Simulator("--listen", "127.0.19.1-30", "--expect", big, "--rate", "3000000")


def on_terminal(env, args):
    pid, fd = pty.fork()
    if pid == 0:
        os.execve(update, [update] + args, env)
    data = b""
    while True:
        try:
            ready, _, _ = select.select([fd], [], [], 60)
            if not ready:
                break
            chunk = os.read(fd, 65536)
        except OSError:
            break
        if not chunk:
            break
        data += chunk
    status = os.waitpid(pid, 0)[1]
    return os.waitstatus_to_exitcode(status), data.decode(errors="replace")


fleet = ["127.0.19.%d" % i for i in range(1, 31)]
env = dict(os.environ, TERM="xterm", COLUMNS="40", LINES="12")
status, screen = on_terminal(env, ["-j", "30", big] + fleet)
check(status == 0, "on a terminal: exit %d" % status)
plain = [re.sub(r"\x1b\[[0-9;]*[A-Za-z]", "", l) for l in re.split(r"\r?\n", screen)]
frames = [l for l in plain if re.match(r"127\.0\.19\.\d+  (TAVO|FPGA|VSTR|----)", l) or "more in flight" in l]
check(frames and all(len(l) < 40 for l in frames),
      "progress lines wider than 40 columns: %r" % [l for l in frames if len(l) >= 40][:3])
check(any("more in flight" in l for l in frames), "30 devices on 12 rows without 'and N more'")
status, screen = on_terminal(dict(env, TERM="dumb"), ["-j", "30", big] + fleet)
check(status == 0 and "\x1b[" not in screen, "TERM=dumb got cursor codes")
sim.stop()

for c in children:
    if c.poll() is None:
        c.kill()
if failures:
    print("%d failure(s)" % len(failures))
    sys.exit(1)
print("tavo-update and tavo-devsim held in every case")
