#!/usr/bin/env python3
"""tavo-update writing one package to fleets of simulated devices, against
writing it to one device: for 1, 64, 256 and 1000 devices (each fleet all at
once), the wall time (best of three), its ratio to one device, and
tavo-update's peak memory. One simulator process serves every address
(127.1.0-3.x) beside it on the same two cores. The package is small (500 KB,
--program-ms 10), so that the fleet's own costs show; a 4 MiB package to 64
devices follows. Run it inside a loopback-only network namespace, as the
test run does:
    unshare -n sh -c 'ip link set lo up; bench/fleet_bench.py'
"""
import os, subprocess, sys, tempfile, time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
tools = os.path.join(root, "build", "linux", "tools")
if len(sys.argv) > 1:
    print(__doc__.strip())
    sys.exit(0 if sys.argv[1] in ("-h", "--help") else 2)


def run(args):
    """Wall seconds and peak MiB of one child process. The peak is the
    child's own high-water mark (VmHWM), read while it runs: the kernel's
    maximum for children would count this Python's memory, which the child
    held before its exec."""
    start = time.monotonic()
    child = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    peak = 0
    while child.poll() is None:
        try:
            with open("/proc/%d/status" % child.pid) as status:
                for line in status:
                    if line.startswith("VmHWM:"):
                        peak = max(peak, int(line.split()[1]))
        except OSError:
            pass
        time.sleep(0.01)
    seconds = time.monotonic() - start
    if child.returncode != 0:
        sys.exit("fleet_bench: tavo-update failed: " + child.stderr.read().decode())
    return seconds, peak / 1024.0


def package(work, name, software, fpga):
    for part, size in (("soft", software), ("fpga", fpga)):
        with open(os.path.join(work, name + "." + part), "wb") as f:
            f.write(os.urandom(size))
    path = os.path.join(work, name)
    subprocess.run([os.path.join(tools, "tvf"), "build", "-o", path, "--software", path + ".soft", "--fpga",
                    path + ".fpga", "--version", "BENCH", "--date", "2026-12-16 10:00:00"], check=True,
                   stdout=subprocess.DEVNULL)
    return path


fleet = ["127.1.%d.%d" % (i // 250, i % 250 + 1) for i in range(1000)]
with tempfile.TemporaryDirectory() as work:
    small = package(work, "small.tvf", 300000, 200000)
    big = package(work, "big.tvf", 3 << 20, 1 << 20)
    rows = []
    for pkg, label, cases in ((small, "500 KB", ((1, 1), (64, 64), (256, 256), (1000, 1024))),
                              (big, "4 MiB", ((1, 1), (64, 64)))):
        listen = []
        for block in range(4):
            listen += ["--listen", "127.1.%d.1-250" % block]
        sim = subprocess.Popen([os.path.join(tools, "tavo-devsim")] + listen + ["--expect", pkg, "--program-ms", "10"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1.0)
        try:
            one = None
            for devices, parallel in cases:
                devices_file = os.path.join(work, "devices.txt")
                with open(devices_file, "w") as f:
                    f.write("\n".join(fleet[:devices]) + "\n")
                update = [os.path.join(tools, "tavo-update"), "-q", "-j", str(parallel), pkg, "-f", devices_file]
                best = min(run(update) for _ in range(3))
                one = one or best[0]
                rows.append((label, devices, parallel, best[0], best[0] / one, best[1]))
        finally:
            sim.terminate()
            sim.wait()
    print("package  devices     -j     wall    ratio   peak (tavo-update)")
    for label, devices, parallel, seconds, ratio, peak in rows:
        print("%-7s %8d %6d  %6.3f s  %6.2f   %6.1f MiB" % (label, devices, parallel, seconds, ratio, peak))
