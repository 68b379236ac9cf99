#!/usr/bin/env python3
"""The run record read back, on a record of a million events (500 runs of a
1000-device site: a package event, then a start and a done for each device):
  - `tavo-update --check --skip-written` deciding by it (the whole record read
    once, nothing sent): its time and peak memory, beside the same on a
    record of a tenth of the size, so that the memory is seen to grow with
    the devices, not the lines;
  - `tavo-update history` beside the jq line of docs/events.md on the same
    record, and their ratio.
Each is the median of three runs; the page cache is warm.
usage: record_bench.py
"""
import json, os, statistics, subprocess, sys, tempfile, time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
tools = os.path.join(root, "build", "linux", "tools")
if len(sys.argv) > 1:
    print(__doc__.strip())
    sys.exit(0 if sys.argv[1] in ("-h", "--help") else 2)

JQ = ('(map(select(.event == "package")) | INDEX(.run)) as $packages'
      ' | map(select(.event == "done" and .outcome == 0)) | group_by(.address) | map(max_by(.time))[]'
      ' | "\\(.address)  \\(.time)  \\($packages[.run].version)  \\($packages[.run].sha256)'
      '  \\($packages[.run].signed_by // "unsigned")  \\($packages[.run].user)@\\($packages[.run].host)"')


def timed(args):
    """(seconds, peak resident memory in MiB) of one run of `args` (GNU time says the memory)."""
    start = time.monotonic()
    p = subprocess.run(["/usr/bin/time", "-f", "%M"] + args, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, text=True)
    seconds = time.monotonic() - start
    return seconds, int(p.stderr.strip().splitlines()[-1]) / 1024


def median(args):
    runs = [timed(args) for _ in range(3)]
    return statistics.median(r[0] for r in runs), max(r[1] for r in runs)


def record(path, runs, devices, sha):
    with open(path, "w") as f:
        for r in range(runs):
            run = "%016x" % r
            clock = "2026-12-%02dT%02d:%02d:%02d" % (1 + r // 86400 % 28, r // 3600 % 24, r // 60 % 60, r % 60)
            f.write(json.dumps({"event": "package", "run": run, "time": clock + ".000Z", "sha256": sha,
                                "commands": "VER UP", "version": "1.%d" % r, "build_date": "2026-12-01T00:00:00",
                                "signed_by": None, "user": "op", "host": "site", "devices": devices}) + "\n")
            for d in range(devices):
                address = "127.0.%d.%d" % (30 + d // 250, 1 + d % 250)
                f.write(json.dumps({"event": "start", "address": address, "attempt": 1, "run": run,
                                    "time": clock + ".100Z"}) + "\n")
                f.write(json.dumps({"event": "done", "address": address, "attempt": 1, "outcome": d % 7 and 0 or 3,
                                    "message": "The update was completed.", "seconds": 1.6, "run": run,
                                    "time": clock + ".900Z", "components": [
                                        {"name": "TAVO", "mark": "ok", "bytes": 300000},
                                        {"name": "FPGA", "mark": "ok", "bytes": 200000},
                                        {"name": "VSTR", "mark": "ok", "bytes": 8}]}) + "\n")


with tempfile.TemporaryDirectory() as work:
    image = os.path.join(work, "soft.bin")
    with open(image, "wb") as f:
        f.write(os.urandom(1000))
    pkg = os.path.join(work, "pkg.tvf")
    subprocess.run([os.path.join(tools, "tvf"), "build", "-o", pkg, "--software", image, "--version", "B",
                    "--date", "2026-12-16 10:00:00"], check=True, stdout=subprocess.DEVNULL)
    sha = subprocess.run(["sha256sum", pkg], capture_output=True, text=True, check=True).stdout.split()[0]
    devices_file = os.path.join(work, "devices.txt")
    with open(devices_file, "w") as f:
        for d in range(1000):
            f.write("127.0.%d.%d\n" % (30 + d // 250, 1 + d % 250))
    sizes = {}
    for name, runs in (("small", 50), ("large", 500)):
        path = os.path.join(work, name + ".log")
        record(path, runs, 1000, sha)
        with open(path, "rb") as f:
            while f.read(1 << 24):
                pass
        sizes[name] = (path, runs * 2001, os.path.getsize(path))
    for name in ("small", "large"):
        path, events, size = sizes[name]
        seconds, peak = median([os.path.join(tools, "tavo-update"), "-q", "--check", "--skip-written", "--log", path,
                                pkg, "-f", devices_file])
        print("--skip-written over %d events (%.0f MiB, 1000 devices): %.3f s, peak memory %.1f MiB"
              % (events, size / 2**20, seconds, peak))
    path, events, size = sizes["large"]
    ours, _ = median([os.path.join(tools, "tavo-update"), "history", path])
    print("history over %d events: %.3f s" % (events, ours))
    try:
        theirs, _ = median(["jq", "-rs", JQ, path])
        print("the jq line over the same: %.3f s; history takes %.3f of its time (%.0fx faster)"
              % (theirs, ours / theirs, theirs / ours))
    except FileNotFoundError:
        print("jq is not installed: no comparison")
