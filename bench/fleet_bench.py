#!/usr/bin/env python3
"""Writing a 4 MiB package to 64 simulated devices at once with tavo-update,
against writing it to one: the wall time of each (best of three), their ratio,
and tavo-update's peak memory. The simulator serves 127.0.14.1-64 on loopback;
run it inside a loopback-only network namespace, as the test run does:
    unshare -n sh -c 'ip link set lo up; bench/fleet_bench.py'
"""
import os, resource, subprocess, sys, tempfile, time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
tools = os.path.join(root, "build", "linux", "tools")
if len(sys.argv) > 1:
    print(__doc__.strip())
    sys.exit(0 if sys.argv[1] in ("-h", "--help") else 2)

def run(args):
    """Wall seconds and peak MiB of one child process."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    start = time.monotonic()
    done = subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    seconds = time.monotonic() - start
    if done.returncode != 0:
        sys.exit("fleet_bench: tavo-update failed: " + done.stderr.decode())
    return seconds, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024.0

with tempfile.TemporaryDirectory() as work:
    for name, size in (("soft.bin", 3 << 20), ("fpga.bin", 1 << 20)):
        with open(os.path.join(work, name), "wb") as f:
            f.write(os.urandom(size))
    package = os.path.join(work, "pkg.tvf")
    subprocess.run([os.path.join(tools, "tvf"), "build", "-o", package, "--software", os.path.join(work, "soft.bin"),
                    "--fpga", os.path.join(work, "fpga.bin"), "--version", "BENCH", "--date", "2026-12-16 10:00:00"],
                   check=True, stdout=subprocess.DEVNULL)
    sim = subprocess.Popen([os.path.join(tools, "tavo-devsim"), "--listen", "127.0.14.1-64", "--expect", package],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    try:
        update = [os.path.join(tools, "tavo-update"), "-q", "-j", "64", package]
        fleet = ["127.0.14.%d" % i for i in range(1, 65)]
        one = min(run(update + fleet[:1]) for _ in range(3))
        many = min(run(update + fleet) for _ in range(3))
    finally:
        sim.terminate()
        sim.wait()
    print("package                4.0 MiB")
    print("one device            %6.3f s" % one[0])
    print("64 devices at once    %6.3f s   peak %6.1f MiB (tavo-update)" % (many[0], many[1]))
    print("ratio (64 to 1)       %6.2f" % (many[0] / one[0]))
