#!/usr/bin/env python3
"""The three tools' command lines, read one way: a table of argument vectors
over tvf, tavo-devsim and tavo-update, each with the exit status and the
first line of standard error it gives (every refusal one line naming the
argument, then the pointer to --help, never the help itself); --help whose
output cannot be written; and "-" for each standard stream: tvf build -o -,
tvf inspect - and verify -, tavo-update -f -, --log -, --junit -,
--metrics -, history -. In both builds; loopback 127.0.83.x, in the suites'
network namespace.

usage: command_lines_test.py [--runner RUNNER] TVF TAVO-DEVSIM TAVO-UPDATE NATIVE-TAVO-DEVSIM
"""
import json
import os
import pty
import shutil
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ElementTree

args = sys.argv[1:]
runner = []
if args[:1] == ["--runner"]:
    runner, args = [args[1]], args[2:]
tvf, devsim, update, native_devsim = args
work = tempfile.mkdtemp(prefix="command-lines.")
os.chdir(work)
failures = []
POINTER = "Run with --help for more information."
DATE = "2026-12-16 10:00:00"


def fail(message):
    print("FAIL:", message)
    failures.append(message)


def run(program, argv, stdin=None, stdout=subprocess.PIPE, input=None):
    """The program's exit status, standard output and standard error (CR LF read as LF)."""
    done = subprocess.run(runner + [program] + argv, stdin=stdin, stdout=stdout, stderr=subprocess.PIPE,
                          input=input, timeout=300)
    out = done.stdout.replace(b"\r\n", b"\n") if done.stdout is not None else b""
    return done.returncode, out, done.stderr.replace(b"\r\n", b"\n").decode(errors="replace")


def first_line(text):
    return text.split("\n", 1)[0]


# What the table's lines need: two images, a package (one whose name starts with a dash too), a record.
with open("soft.bin", "wb") as f:
    f.write(os.urandom(30000) + b"\r\n\x1a\n" * 64)
with open("fpga.bin", "wb") as f:
    f.write(os.urandom(20000))
status, _, err = run(tvf, ["build", "-o", "pkg.tvf", "--software", "soft.bin", "--fpga", "fpga.bin",
                           "--version", "5.0", "--date", DATE])
if status != 0:
    fail("tvf build: %d %s" % (status, err))
shutil.copy("pkg.tvf", "-dash.tvf")
with open("site.log", "w") as f:
    f.write("")

TOOLS = {"tvf": tvf, "tavo-devsim": devsim, "tavo-update": update}
# (tool, arguments, exit status, first line of standard error ("" for none)).
TABLE = [
    # tavo-update: its options as --name VALUE and --name=VALUE, each once, a typo hinted.
    ("tavo-update", ["--check", "--parallel=4", "pkg.tvf", "127.0.83.1"], 0, ""),
    ("tavo-update", ["--check", "--", "-dash.tvf", "127.0.83.1"], 0, ""),
    ("tavo-update", ["--bogus", "pkg.tvf"], 2, "tavo-update: unknown option --bogus"),
    ("tavo-update", ["--skip-writen", "--log", "site.log", "pkg.tvf", "127.0.83.1"], 2,
     "tavo-update: unknown option --skip-writen (did you mean --skip-written?)"),
    ("tavo-update", ["--skip-writen=1", "pkg.tvf"], 2,
     "tavo-update: unknown option --skip-writen (did you mean --skip-written?)"),
    ("tavo-update", ["-j", "abc", "pkg.tvf"], 2, "tavo-update: --parallel: abc is not a whole number"),
    ("tavo-update", ["--parallel=0", "pkg.tvf"], 2, "tavo-update: --parallel: 0 is not between 1 and 4294967295"),
    ("tavo-update", ["-j", "4294967296", "pkg.tvf"], 2,
     "tavo-update: --parallel: 4294967296 is not between 1 and 4294967295"),
    ("tavo-update", ["--retries", "101", "pkg.tvf"], 2, "tavo-update: --retries: 101 is not between 0 and 100"),
    ("tavo-update", ["-j", "2", "-j", "3", "pkg.tvf", "127.0.83.1"], 2,
     "tavo-update: --parallel is given more than once"),
    ("tavo-update", ["--json", "--json", "pkg.tvf", "127.0.83.1"], 2, "tavo-update: --json is given more than once"),
    ("tavo-update", ["--log", "a.log", "--log=b.log", "pkg.tvf", "127.0.83.1"], 2,
     "tavo-update: --log is given more than once"),
    ("tavo-update", ["--json=yes", "pkg.tvf", "127.0.83.1"], 2, "tavo-update: --json takes no value"),
    ("tavo-update", ["pkg.tvf", "127.0.83.1", "--log"], 2, "tavo-update: --log needs a value"),
    ("tavo-update", [], 2, "tavo-update: PACKAGE is required"),
    ("tavo-update", ["histroy", "site.log"], 2,
     "tavo-update: histroy is no file and no command: did you mean tavo-update history?"),
    ("tavo-update", ["history", "--adress", "127.0.83.1", "site.log"], 2,
     "tavo-update history: unknown option --adress (did you mean --address?)"),
    ("tavo-update", ["history", "--json", "--json", "site.log"], 2,
     "tavo-update history: --json is given more than once"),
    ("tavo-update", ["history"], 2, "tavo-update history: LOG is required"),
    ("tavo-update", ["history", "-", "-"], 2, "tavo-update history: standard input (-) is read once"),
    ("tavo-update", ["history", "--", "site.log"], 0, ""),
    ("tavo-update", ["--help"], 0, ""),
    ("tavo-update", ["history", "--help"], 0, ""),
    ("tavo-update", ["--version"], 0, ""),
    # tvf: its commands, hinted when mistyped; its options as tavo-update's.
    ("tvf", [], 2, "tvf: no command given (inspect, build, sign or verify)"),
    ("tvf", ["inspec", "pkg.tvf"], 2, "tvf: unknown command inspec (did you mean inspect?)"),
    ("tvf", ["frobnicate"], 2, "tvf: unknown command frobnicate (inspect, build, sign or verify)"),
    ("tvf", ["--bogus"], 2, "tvf: unknown option --bogus"),
    ("tvf", ["inspect", "--bogus", "pkg.tvf"], 2, "tvf: unknown option --bogus"),
    ("tvf", ["inspect", "--rae", "pkg.tvf"], 2, "tvf: unknown option --rae (did you mean --raw?)"),
    ("tvf", ["inspect", "pkg.tvf", "other.tvf"], 2, "tvf: unexpected argument other.tvf"),
    ("tvf", ["inspect"], 2, "tvf: PACKAGE is required"),
    ("tvf", ["inspect", "--raw", "--raw", "pkg.tvf"], 2, "tvf: --raw is given more than once"),
    ("tvf", ["inspect", "--raw=1", "pkg.tvf"], 2, "tvf: --raw takes no value"),
    ("tvf", ["inspect", "--", "-dash.tvf"], 0, ""),
    ("tvf", ["build", "--output=new.tvf", "--softwar", "soft.bin", "--version", "1", "--date", DATE], 2,
     "tvf: unknown option --softwar (did you mean --software?)"),
    ("tvf", ["build", "-o", "new.tvf", "--version", "1", "--version", "2", "--date", DATE], 2,
     "tvf: --version is given more than once"),
    ("tvf", ["build", "-o", "new.tvf", "--version", "1"], 2, "tvf: --date is required"),
    ("tvf", ["build", "-o", "new.tvf", "--version", "1", "--date"], 2, "tvf: --date needs a value"),
    ("tvf", ["build", "-o", "new.tvf", "--software", "", "--version", "1", "--date", DATE], 2,
     "tvf: --software was given an empty file name"),
    ("tvf", ["build", "--output=new.tvf", "--version=1", "--date=" + DATE], 0, ""),
    ("tvf", ["sign", "pkg.tvf"], 2, "tvf: --key is required"),
    ("tvf", ["verify", "--trusted-keys", "keys.pem", "-"], 2,
     "tvf: PACKAGE: - has no signature beside it: give --signature SIG"),
    ("tvf", ["--help"], 0, ""),
    ("tvf", ["build", "--help"], 0, ""),
    ("tvf", ["--version"], 0, ""),
    # tavo-devsim: the same.
    ("tavo-devsim", ["--frobnicate"], 2, "tavo-devsim: unknown option --frobnicate"),
    ("tavo-devsim", ["--lisen", "127.0.83.1"], 2, "tavo-devsim: unknown option --lisen (did you mean --listen?)"),
    ("tavo-devsim", ["--port=0"], 2, "tavo-devsim: --port: 0 is not between 1 and 65535"),
    ("tavo-devsim", ["--port", "x"], 2, "tavo-devsim: --port: x is not a whole number"),
    ("tavo-devsim", ["--port", "1", "--port", "2"], 2, "tavo-devsim: --port is given more than once"),
    ("tavo-devsim", ["--listen", "127.0.83"], 2,
     "tavo-devsim: --listen: 127.0.83 is not an IPv4 address or range (A.B.C.D or A.B.C.D-E)"),
    ("tavo-devsim", ["--ng", "later"], 2, "tavo-devsim: --ng: later is not a STEP[:WORD]"),
    ("tavo-devsim", ["--sessions"], 2, "tavo-devsim: --sessions needs a value"),
    ("tavo-devsim", ["--split=1"], 2, "tavo-devsim: --split takes no value"),
    ("tavo-devsim", ["extra"], 2, "tavo-devsim: unexpected argument extra"),
    ("tavo-devsim", ["--refuse", "--sessions", "3"], 2,
     "tavo-devsim: --refuse with --sessions has no end: a refused connection is never a session"),
    ("tavo-devsim", ["--help"], 0, ""),
    ("tavo-devsim", ["--version"], 0, ""),
]

for tool, argv, status, said in TABLE:
    got, out, err = run(TOOLS[tool], argv, stdin=subprocess.DEVNULL)
    line = " ".join([tool] + argv)
    if got != status or first_line(err) != said:
        fail("%s: exit %d, %r; expected %d, %r" % (line, got, first_line(err), status, said))
    elif status == 2 and err != said + "\n" + POINTER + "\n":
        fail("%s: a refusal is its line and the pointer to --help: %r" % (line, err))
    elif argv[-1:] == ["--help"] and (not out.startswith(b"Usage: ") or err):
        fail("%s: %r, %r" % (line, out[:60], err))

# Where the program's own standard output counts: under Wine a direct wine,
# not the runner, whose copier stands between (and takes CRs away).
direct = ["wine"] if runner else []

# Help that cannot be written is said, with each tool's status for lost output.
for tool, status in (("tvf", 1), ("tavo-devsim", 1), ("tavo-update", 4)):
    with open("/dev/full", "wb") as full:
        done = subprocess.run(direct + [TOOLS[tool], "--help"], stdin=subprocess.DEVNULL, stdout=full,
                              stderr=subprocess.PIPE, timeout=300)
    err = done.stderr.decode(errors="replace")
    if done.returncode != status or not first_line(err).startswith(tool + ": cannot write the output"):
        fail("%s --help >/dev/full: exit %d, %r" % (tool, done.returncode, err))

# tvf build -o -: the same bytes as a file, in binary (a CR LF in an image kept).
built = subprocess.run(direct + [tvf, "build", "-o", "-", "--software", "soft.bin", "--fpga", "fpga.bin",
                                 "--version", "5.0", "--date", DATE], stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=300)
if built.returncode != 0 or built.stdout != open("pkg.tvf", "rb").read() or built.stderr:
    fail("tvf build -o -: exit %d, %d bytes, %r" % (built.returncode, len(built.stdout), built.stderr))

# tvf inspect -: a pipe and a redirected file give what the file gives.
_, by_name, _ = run(tvf, ["inspect", "pkg.tvf"])
for how in ("pipe", "file"):
    with open("pkg.tvf", "rb") as package:
        got, out, err = (run(tvf, ["inspect", "-"], input=package.read()) if how == "pipe"
                         else run(tvf, ["inspect", "-"], stdin=package))
    if got != 0 or out.split(b"\n")[1:] != by_name.split(b"\n")[1:] or out.split(b"\n")[0] != b"-":
        fail("tvf inspect - from a %s: exit %d, %r %r" % (how, got, out, err))
got, _, err = run(tvf, ["inspect", "-"], input=open("pkg.tvf", "rb").read()[:100])
if got != 1 or err.strip().split("\n")[-1] != "File size error":
    fail("tvf inspect - of a cut package: exit %d, %r" % (got, err))

# tvf verify -: the signature given apart.
subprocess.run(["openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", "maker.key"], check=True)
subprocess.run(["openssl", "ec", "-in", "maker.key", "-pubout", "-out", "keys.pem"], check=True,
               stderr=subprocess.DEVNULL)
subprocess.run(["openssl", "dgst", "-sha256", "-sign", "maker.key", "-out", "pkg.tvf.sig", "pkg.tvf"], check=True)
got, out, err = run(tvf, ["verify", "--trusted-keys", "keys.pem", "--signature", "pkg.tvf.sig", "-"],
                    input=open("pkg.tvf", "rb").read())
if got != 0 or not out.startswith(b"-: signed by "):
    fail("tvf verify -: exit %d, %r %r" % (got, out, err))
got, out, err = run(tvf, ["verify", "--trusted-keys", "keys.pem", "--signature", "pkg.tvf.sig", "-"],
                    input=open("pkg.tvf", "rb").read() + b"x")
if got != 1:
    fail("tvf verify - of a changed package: exit %d, %r" % (got, err))

# A terminal: no package is read from one, or written to one.
if not runner:
    leader, follower = pty.openpty()
    got, _, err = run(tvf, ["build", "-o", "-", "--version", "1", "--date", DATE], stdout=follower)
    if got != 2 or first_line(err) != "tvf: -o -: standard output is a terminal; send the package to a file or a pipe":
        fail("tvf build -o - to a terminal: exit %d, %r" % (got, err))
    got, _, err = run(tvf, ["inspect", "-"], stdin=follower)
    if got != 1 or not first_line(err).startswith("tvf: cannot read standard input: standard input is a terminal"):
        fail("tvf inspect - from a terminal: exit %d, %r" % (got, err))
    os.close(leader)
    os.close(follower)

# tavo-update -f -: the devices from standard input.
got, out, err = run(update, ["--check", "pkg.tvf", "-f", "-"], input=b"127.0.83.1\n# the second\n127.0.83.2\n")
if got != 0 or b"for 2 devices" not in out or b"127.0.83.2 would write" not in out:
    fail("tavo-update -f -: exit %d, %r %r" % (got, out, err))

# A real run: the simulator (the native one, for both builds) on its own address.
log = open("sim.log", "w")
simulator = subprocess.Popen([native_devsim, "--listen", "127.0.83.1-2", "--expect", "pkg.tvf"], stdout=log,
                             stderr=subprocess.STDOUT)
for _ in range(1200):
    if "listening on 127.0.83.2" in open("sim.log").read():
        break
    time.sleep(0.05)
try:
    # --log -: the events on standard output, as the record has them; no file named "-".
    got, out, err = run(update, ["--log", "-", "pkg.tvf", "127.0.83.1"])
    events = [json.loads(line) for line in out.decode().splitlines() if line]
    if got != 0 or [e["event"] for e in events] != ["package", "start", "done", "summary"] or os.path.exists("-"):
        fail("tavo-update --log -: exit %d, %r %r" % (got, out, err))
    # --junit - and --metrics -: the report alone on standard output at the run's end.
    got, out, err = run(update, ["--junit", "-", "pkg.tvf", "127.0.83.1", "127.0.83.2"])
    try:
        suite = ElementTree.fromstring(out).find("testsuite")
        if got != 0 or suite is None or suite.get("tests") != "2" or os.path.exists("-"):
            fail("tavo-update --junit -: exit %d, %r %r" % (got, out, err))
    except ElementTree.ParseError as error:
        fail("tavo-update --junit - is not XML alone (%s): %r" % (error, out))
    got, out, err = run(update, ["--metrics", "-", "--metrics-label", "site=north", "pkg.tvf", "127.0.83.2"])
    lines = out.decode().splitlines()
    if got != 0 or 'loadwright_devices{site="north",state="written"} 1' not in lines or \
            any(line and not line.startswith(("#", "loadwright_")) for line in lines):
        fail("tavo-update --metrics -: exit %d, %r %r" % (got, out, err))
    # history -: a record from standard input.
    got, _, err = run(update, ["-q", "--log", "site.log", "pkg.tvf", "127.0.83.1"])
    got, out, err = run(update, ["history", "--json", "-"], input=open("site.log", "rb").read())
    rows = [json.loads(line) for line in out.decode().splitlines() if line]
    if got != 0 or [(r["site"], r["record"], r["address"], r["state"]) for r in rows] != \
            [("-", "-", "127.0.83.1", "written")]:
        fail("tavo-update history -: exit %d, %r %r" % (got, out, err))
finally:
    simulator.terminate()
    simulator.wait()

shutil.rmtree(work, ignore_errors=True)
print("%d failure(s)" % len(failures) if failures else "command lines: all as expected")
sys.exit(1 if failures else 0)
