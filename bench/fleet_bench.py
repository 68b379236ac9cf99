#!/usr/bin/env python3
"""tavo-update writing one package to fleets of simulated devices, against
writing it to one device, in interleaved pairs (one device, then the fleet,
again and again; each ratio is a pair's, and the medians are quoted):
1000 and 10,000 devices, each fleet all at once (-j as many as it has). Per
fleet: the wall time, the ratio, tavo-update's peak memory and CPU, the
start ramp (the first device's `start` event to the last's), and the
simulators' CPU per device. Then the system calls of one run of each size
(strace -c -f), and the Windows build under Wine, 1000 devices against one.
The package is small (500 KB, --program-ms 10), so that the fleet's own
costs show. Simulators serve every address (127.1.0-39.x) beside it on the
same machine; two of them, 5000 addresses each, since a simulator's
listeners and the connections it serves take a descriptor each and the
hard limit here (20,000) is below what one process of 10,000 addresses may
hold at once. The bench raises its own descriptor limit to the hard one,
and the programs it starts inherit it. The load average is said with each
figure. Run it inside a loopback-only network namespace:
    unshare -n sh -c 'ip link set lo up; bench/fleet_bench.py [--pairs N] [--no-wine]'
"""
import json, os, re, resource, statistics, subprocess, sys, tempfile, time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
tools = os.path.join(root, "build", "linux", "tools")
windows = os.path.join(root, "build", "windows", "tools")
args = sys.argv[1:]
pairs, wine = 5, True
while args:
    if args[0] == "--pairs" and len(args) > 1 and args[1].isdigit():
        pairs, args = int(args[1]), args[2:]
    elif args[0] == "--no-wine":
        wine, args = False, args[1:]
    else:
        print(__doc__.strip())
        sys.exit(0 if args[0] in ("-h", "--help") else 2)

soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
TICK = os.sysconf("SC_CLK_TCK")


def load():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def cpu_of(pid):
    """User and system seconds a running process has used."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def run(argv, stdout=subprocess.DEVNULL, env=None):
    """Wall seconds, peak MiB and CPU seconds of one child process. The peak
    is the child's own high-water mark (VmHWM), read while it runs: the
    kernel's maximum for children would count this Python's memory, which
    the child held before its exec."""
    start = time.monotonic()
    child = subprocess.Popen(argv, stdout=stdout, stderr=subprocess.PIPE, env=env)
    peak = 0
    while True:
        pid, status, usage = os.wait4(child.pid, os.WNOHANG)
        if pid != 0:
            break
        try:
            with open("/proc/%d/status" % child.pid) as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        peak = max(peak, int(line.split()[1]))
        except OSError:
            pass
        time.sleep(0.01)
    seconds = time.monotonic() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        sys.exit("fleet_bench: %s failed (%d): %s" % (argv[0], child.returncode, child.stderr.read().decode()))
    return seconds, peak / 1024.0, usage.ru_utime + usage.ru_stime


def package(work, name, software, fpga):
    for part, size in (("soft", software), ("fpga", fpga)):
        with open(os.path.join(work, name + "." + part), "wb") as f:
            f.write(os.urandom(size))
    path = os.path.join(work, name)
    subprocess.run([os.path.join(tools, "tvf"), "build", "-o", path, "--software", path + ".soft", "--fpga",
                    path + ".fpga", "--version", "BENCH", "--date", "2026-12-16 10:00:00"], check=True,
                   stdout=subprocess.DEVNULL)
    return path


def ramp(events_path):
    """Seconds from the first device's start to the last's."""
    times = []
    with open(events_path) as f:
        for line in f:
            event = json.loads(line)
            if event.get("event") == "start":
                stamp = event["time"]  # 2026-12-16T21:50:03.549Z
                h, m, s = stamp[11:-1].split(":")
                times.append(int(h) * 3600 + int(m) * 60 + float(s))
    return max(times) - min(times) if times else 0.0


def syscalls(argv, work):
    out = os.path.join(work, "strace.txt")
    subprocess.run(["strace", "-c", "-f", "-o", out] + argv, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    with open(out) as f:
        for line in f:
            if line.rstrip().endswith("total"):
                # % time, seconds, usecs/call, calls, errors, "total"
                return int(line.split()[3])
    return 0


def median(values):
    return statistics.median(values)


fleet = ["127.1.%d.%d" % (i // 250, i % 250 + 1) for i in range(10000)]
sizes = (1000, 10000)
with tempfile.TemporaryDirectory() as work:
    pkg = package(work, "small.tvf", 300000, 200000)
    lists = {}
    for n in (1,) + sizes:
        lists[n] = os.path.join(work, "devices-%d.txt" % n)
        with open(lists[n], "w") as f:
            f.write("\n".join(fleet[:n]) + "\n")
    simulators = []
    for half in range(2):
        listen = []
        for block in range(20 * half, 20 * half + 20):
            listen += ["--listen", "127.1.%d.1-250" % block]
        simulators.append(subprocess.Popen([os.path.join(tools, "tavo-devsim")] + listen +
                                           ["--expect", pkg, "--program-ms", "10"],
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    time.sleep(2.0)
    events = os.path.join(work, "events.jsonl")

    def update(n, exe=os.path.join(tools, "tavo-update"), env=None, devices=None):
        argv = (exe if isinstance(exe, list) else [exe]) + ["--json", "-j", str(n), pkg if devices is None else "Z:" + pkg, "-f",
                lists[n] if devices is None else devices]
        with open(events, "w") as out:
            before = sum(cpu_of(s.pid) for s in simulators)
            seconds, peak, cpu = run(argv, stdout=out, env=env)
            simulated = sum(cpu_of(s.pid) for s in simulators) - before
        return {"seconds": seconds, "peak": peak, "cpu": cpu, "sim": simulated, "ramp": ramp(events),
                "load": load()}

    try:
        rows = {n: [] for n in sizes}
        ones = {n: [] for n in sizes}
        for _ in range(pairs):
            for n in sizes:
                one = update(1)
                many = update(n)
                ones[n].append(one)
                rows[n].append(many)
        print("native tavo-update, a 500 KB package, medians of %d interleaved pairs (one device, then the fleet)" % pairs)
        print("devices   wall (1 dev)   ratio   ramp      peak      tool CPU/dev  sim CPU/dev  load")
        for n in sizes:
            ratios = [m["seconds"] / o["seconds"] for o, m in zip(ones[n], rows[n])]
            print("%6d  %6.3f (%5.3f)  %5.2f×  %6.3f s  %5.1f MiB  %6.3f ms    %6.3f ms    %.1f–%.1f" % (
                n, median([m["seconds"] for m in rows[n]]), median([o["seconds"] for o in ones[n]]),
                median(ratios), median([m["ramp"] for m in rows[n]]), median([m["peak"] for m in rows[n]]),
                1000 * median([m["cpu"] for m in rows[n]]) / n, 1000 * median([m["sim"] for m in rows[n]]) / n,
                min(m["load"] for m in rows[n] + ones[n]), max(m["load"] for m in rows[n] + ones[n])))
            print("        ratios of the pairs: " + " ".join("%.2f" % r for r in sorted(ratios)))
        print("system calls (strace -c -f, one run each), per device:")
        for n in (1,) + sizes:
            calls = syscalls([os.path.join(tools, "tavo-update"), "-q", "-j", str(n), pkg, "-f", lists[n]], work)
            print("%6d devices: %d calls, %.1f a device  (load %.1f)" % (n, calls, calls / n, load()))
        if wine and os.path.exists(os.path.join(windows, "tavo-update.exe")):
            env = dict(os.environ, WINEPREFIX=os.path.join(root, "build", "windows", "bench-wineprefix"),
                       WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
            exe = os.path.join(windows, "tavo-update.exe")
            subprocess.run(["wine", exe, "--version"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wine_pairs = []
            for _ in range(max(3, pairs // 2)):
                one = update(1, ["wine", exe], env, "Z:" + lists[1])
                many = update(1000, ["wine", exe], env, "Z:" + lists[1000])
                wine_pairs.append((one, many))
            ratios = [m["seconds"] / o["seconds"] for o, m in wine_pairs]
            print("Windows build under Wine (wine tavo-update.exe, Wine's start included), %d pairs:" % len(wine_pairs))
            print("  1 device %.3f s, 1000 devices %.3f s, ratio %.2f× (pairs: %s), ramp %.3f s, load %.1f–%.1f" % (
                median([o["seconds"] for o, _ in wine_pairs]), median([m["seconds"] for _, m in wine_pairs]),
                median(ratios), " ".join("%.2f" % r for r in sorted(ratios)),
                median([m["ramp"] for _, m in wine_pairs]), min(p["load"] for pair in wine_pairs for p in pair),
                max(p["load"] for pair in wine_pairs for p in pair)))
            subprocess.run(["wineserver", "-k"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    finally:
        for s in simulators:
            s.terminate()
            s.wait()
