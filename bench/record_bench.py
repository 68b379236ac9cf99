#!/usr/bin/env python3
"""The run record read back, on a record of a million events (500 runs of a
1000-device site: a package event, then a start and a done for each device;
in each run one device in seven refused the connection, nothing reaching it,
the rest were written):
  - `tavo-update --check --skip-written` deciding by it (the whole record read
    once, nothing sent): its time and peak memory, beside the same on a
    record of a tenth of the size, so that the memory is seen to grow with
    the devices, not the lines; the bench checks that the figure's case
    happened (the devices written last are the ones skipped);
  - the same over a record of 250,000 one-device runs (a package, a start, a
    done and a summary each: a million lines), where what is kept per run
    shows: its peak memory;
  - `tavo-update history` beside a jq line that prints each device's last
    successful write from the raw record, on the million events, and their
    ratio (the bench checks that history printed a row a device).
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
    """(seconds, peak resident memory in MiB, standard output) of one run of `args` (GNU time says the memory)."""
    start = time.monotonic()
    p = subprocess.run(["/usr/bin/time", "-f", "%M"] + args, check=True, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, text=True)
    seconds = time.monotonic() - start
    return seconds, int(p.stderr.strip().splitlines()[-1]) / 1024, p.stdout


def median(args):
    runs = [timed(args) for _ in range(3)]
    return statistics.median(r[0] for r in runs), max(r[1] for r in runs), runs[0][2]


def address(d):
    return "127.0.%d.%d" % (30 + d // 250, 1 + d % 250)


def done(run, clock, device, outcome):
    return json.dumps({"event": "done", "address": address(device), "attempt": 1, "outcome": outcome,
                       "reached": outcome == 0, "message": "The update was completed." if outcome == 0 else
                       "server connect error", "seconds": 1.6, "run": run, "time": clock + ".900Z", "components": [
                           {"name": "TAVO", "mark": "ok", "bytes": 300000}, {"name": "FPGA", "mark": "ok", "bytes": 200000},
                           {"name": "VSTR", "mark": "ok", "bytes": 8}]}) + "\n"


def package(run, clock, sha, devices):
    return json.dumps({"event": "package", "run": run, "time": clock + ".000Z", "sha256": sha, "commands": "VER UP",
                       "version": "1.0", "build_date": "2026-12-01T00:00:00", "signed_by": None, "user": "op",
                       "host": "site", "devices": devices}) + "\n"


def clock_of(r):
    return "2026-12-%02dT%02d:%02d:%02d" % (1 + r // 86400 % 28, r // 3600 % 24, r // 60 % 60, r % 60)


def one_device_runs(path, runs, sha):
    """Runs of one device each, the devices in turn: a package, a start, a done and a summary a run."""
    with open(path, "w") as f:
        for r in range(runs):
            run, clock = "%016x" % r, clock_of(r)
            f.write(package(run, clock, sha, 1))
            f.write(json.dumps({"event": "start", "address": address(r % 1000), "attempt": 1, "run": run,
                                "time": clock + ".100Z"}) + "\n")
            f.write(done(run, clock, r % 1000, 0))
            f.write(json.dumps({"event": "summary", "devices": 1, "written": 1, "failed": 0, "run": run,
                                "time": clock + ".950Z"}) + "\n")


def record(path, runs, devices, sha):
    """A site's runs of every device: one device in seven refuses each run (nothing reaches it)."""
    with open(path, "w") as f:
        for r in range(runs):
            run, clock = "%016x" % r, clock_of(r)
            f.write(package(run, clock, sha, devices))
            for d in range(devices):
                f.write(json.dumps({"event": "start", "address": address(d), "attempt": 1, "run": run,
                                    "time": clock + ".100Z"}) + "\n")
                f.write(done(run, clock, d, 0 if d % 7 else 3))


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
        seconds, peak, out = median([os.path.join(tools, "tavo-update"), "--json", "--check", "--skip-written",
                                     "--log", path, pkg, "-f", devices_file])
        skipped = json.loads(out.splitlines()[-1])["skipped"]
        # Every device but the one in seven that nothing reached holds the package.
        if skipped != sum(1 for d in range(1000) if d % 7):
            sys.exit("the bench's case did not happen: %d devices skipped" % skipped)
        print("--skip-written over %d events (%.0f MiB, 1000 devices, %d skipped): %.3f s, peak memory %.1f MiB"
              % (events, size / 2**20, skipped, seconds, peak))
    runs_path = os.path.join(work, "runs.log")
    one_device_runs(runs_path, 250000, sha)
    seconds, peak, out = median([os.path.join(tools, "tavo-update"), "--json", "--check", "--skip-written", "--log",
                                 runs_path, pkg, "-f", devices_file])
    skipped = json.loads(out.splitlines()[-1])["skipped"]
    if skipped != 1000:
        sys.exit("the bench's case did not happen: %d of 1000 devices skipped" % skipped)
    print("--skip-written over 250000 one-device runs (10^6 lines, %.0f MiB): %.3f s, peak memory %.1f MiB"
          % (os.path.getsize(runs_path) / 2**20, seconds, peak))
    path, events, size = sizes["large"]
    ours, peak, out = median([os.path.join(tools, "tavo-update"), "history", path])
    rows = len(out.splitlines()) - 1
    if rows != 1000:
        sys.exit("the bench's case did not happen: history printed %d rows" % rows)
    print("history over %d events: %.3f s, peak memory %.1f MiB, %d rows" % (events, ours, peak, rows))
    try:
        theirs, _, _ = median(["jq", "-rs", JQ, path])
        print("the jq line over the same: %.3f s; history takes %.3f of its time (%.0fx faster)"
              % (theirs, ours / theirs, theirs / ours))
    except FileNotFoundError:
        print("jq is not installed: no comparison")
