#!/usr/bin/env python3
"""Signature checks, timed as whole processes (median of seven, runs taken
in turn so that both meet the same machine):
  - `tvf verify` of a signed 128 MiB package against
    `openssl dgst -sha256 -verify` of the same files, and their ratio;
  - `tavo-update --check --trusted-keys` of a signed 256 MiB package beside
    `openssl dgst -sha256` of it, and their ratio (the check streams the
    package through the loader's steps and hashes it in the same pass);
  - `tavo-update --check` of the 256 MiB package with and without
    --trusted-keys, beside `tvf inspect` (the same check, no hash): the
    extra time a signature costs;
  - with the Windows build, under Wine: `tvf.exe verify` of the 128 MiB
    package beside the same openssl line (Wine's own start, `tvf.exe --help`,
    said apart), and the window's load of a signed 64 MiB package with the
    machine's trust policy and without it (window_load_bench.exe, in process)
    beside `openssl dgst -sha256` of the same file: what the policy adds.
The page cache is warm for every run (each file is read once first). The
machine's load is said before and after: it may be shared.
"""
import os, shutil, statistics, subprocess, sys, tempfile, time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
tools = os.path.join(root, "build", "linux", "tools")
windows = os.path.join(root, "build", "windows")
os.environ.setdefault("WINEPREFIX", os.path.join(windows, "wineprefix"))
# The prefix is the test run's (scripts/test makes it).
wine = (os.path.exists(os.path.join(windows, "tools", "tvf.exe")) and shutil.which("wine")
        and os.path.isdir(os.environ["WINEPREFIX"]))
if wine:
    os.environ.setdefault("WINEDEBUG", "-all")
    os.environ.setdefault("WINEDLLOVERRIDES", "mscoree,mshtml=")
if len(sys.argv) > 1:
    print(__doc__.strip())
    sys.exit(0 if sys.argv[1] in ("-h", "--help") else 2)

RUNS = 7


def timed(args):
    start = time.monotonic()
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.monotonic() - start


def side_by_side(first, second):
    a, b = [], []
    for _ in range(RUNS):
        a.append(timed(first))
        b.append(timed(second))
    return statistics.median(a), statistics.median(b)


def package(work, name, size):
    image = os.path.join(work, name + ".soft")
    with open(image, "wb") as f:
        for _ in range(size >> 20):
            f.write(os.urandom(1 << 20))
    path = os.path.join(work, name)
    subprocess.run([os.path.join(tools, "tvf"), "build", "-o", path, "--software", image, "--version", "BENCH",
                    "--date", "2026-12-16 10:00:00"], check=True, stdout=subprocess.DEVNULL)
    os.remove(image)
    return path


def load():
    return "%.2f %.2f %.2f on %d processors" % (os.getloadavg() + (os.cpu_count(),))


print("machine's load before: %s; medians of %d runs taken in turn" % (load(), RUNS))
with tempfile.TemporaryDirectory() as work:
    key, pub = os.path.join(work, "maker.key"), os.path.join(work, "maker.pub")
    subprocess.run(["openssl", "ecparam", "-genkey", "-name", "prime256v1", "-noout", "-out", key], check=True)
    subprocess.run(["openssl", "ec", "-in", key, "-pubout", "-out", pub], check=True, stderr=subprocess.DEVNULL)
    rows = []
    for size in (64 << 20, 128 << 20, 256 << 20):
        pkg = package(work, "p%d.tvf" % (size >> 20), size)
        subprocess.run(["openssl", "dgst", "-sha256", "-sign", key, "-out", pkg + ".sig", pkg], check=True)
        timed(["cat", pkg])
        if size == 64 << 20:
            if not wine:
                print("64 MiB: no Windows build, no wine or no Wine prefix: the window's load is not measured")
                continue
            subprocess.run(["wineserver", "-p"], check=False)
            bench = [shutil.which("wine"), os.path.join(windows, "bench", "window_load_bench.exe"), pkg, pub]
            # Through a file, never a pipe: the prefix's services that Wine's
            # first call starts keep what they inherit open, and a pipe with
            # them would never end.
            said = os.path.join(work, "window_load.txt")
            with open(said, "w") as out:
                subprocess.run(bench, check=True, stdout=out, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
            with open(said) as f:
                line = f.read().strip()
            added = float(line.split("adds ")[1].split(" s")[0])
            digest, _ = side_by_side(["openssl", "dgst", "-sha256", pkg], ["true"])
            print("64 MiB, the window's load under Wine: %s; openssl dgst -sha256 %.3f s; the policy adds %.2fx that"
                  % (line, digest, added / digest))
        elif size == 128 << 20:
            openssl = ["openssl", "dgst", "-sha256", "-verify", pub, "-signature", pkg + ".sig", pkg]
            ours, theirs = side_by_side([os.path.join(tools, "tvf"), "verify", "--trusted-keys", pub, pkg], openssl)
            print("128 MiB: tvf verify %.3f s, openssl dgst -verify %.3f s, ratio %.2f" % (ours, theirs, ours / theirs))
            if wine:
                exe = [shutil.which("wine"), os.path.join(windows, "tools", "tvf.exe")]
                ours, theirs = side_by_side(exe + ["verify", "--trusted-keys", pub, pkg], openssl)
                start, _ = side_by_side(exe + ["--help"], ["true"])
                print("128 MiB: tvf.exe verify under Wine %.3f s (of which Wine's start, tvf.exe --help, %.3f s), "
                      "openssl dgst -verify %.3f s, ratio %.2f, %.2f without the start"
                      % (ours, start, theirs, ours / theirs, (ours - start) / theirs))
        else:
            update = [os.path.join(tools, "tavo-update"), "-q", "--check", pkg, "127.0.0.1"]
            checked = update[:3] + ["--trusted-keys", pub] + update[3:]
            ours, theirs = side_by_side(checked, ["openssl", "dgst", "-sha256", pkg])
            print("256 MiB: tavo-update --check --trusted-keys %.3f s, openssl dgst -sha256 %.3f s, ratio %.2f"
                  % (ours, theirs, ours / theirs))
            signed, plain = side_by_side(checked, update)
            alone, _ = side_by_side([os.path.join(tools, "tvf"), "inspect", pkg], ["true"])
            print("256 MiB: the check alone (tvf inspect) %.3f s; tavo-update --check %.3f s unsigned (hashed), "
                  "%.3f s signed: %.3f s more than the check alone (%.0f%%)" %
                  (alone, plain, signed, signed - alone, 100 * (signed - alone) / alone))
print("machine's load after: %s" % load())
