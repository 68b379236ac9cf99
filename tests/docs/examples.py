#!/usr/bin/env python3
"""The documents' examples, run: every fenced block that follows a line
`<!-- example ... -->` in the given Markdown files is a transcript, its
lines starting with `$ ` commands and the lines after each what it prints.
Each block runs in a scratch folder of its own, in bash, with the native
tools first on PATH, after the setup lines the comment holds (hidden from
readers: the package the example writes, say); a command ending in `&` runs
in the background (a simulator), and is stopped at the block's end. What a
command prints must be what the block shows, but for what changes from run
to run, masked on both sides: times, run names, hashes and fingerprints,
seconds, the user and host, runs of blanks; a line `...` stands for any
lines. `<!-- example unordered` compares each command's lines in any order
(devices that end at once).
usage: examples.py TOOLS-DIR FILE.md...   (run it in a loopback-only network namespace)
"""
import os
import re
import signal
import subprocess
import sys
import tempfile

MASKS = [
    (re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z"), "<TIME>"),
    (re.compile(r"\b[0-9a-f]{64}\b"), "<HASH>"),
    (re.compile(r"\b[0-9a-f]{16}\b"), "<RUN>"),
    (re.compile(r'"(seconds|retry_in)":[-0-9.e]+'), r'"\1":<N>'),
    (re.compile(r"\b\d+\.\d+ ?s\b"), "<N> s"),
    (re.compile(r'"(user|host)":"[^"]*"'), r'"\1":"<\1>"'),
    (re.compile(r"\b[\w.-]+@[\w.-]+\b"), "<user>@<host>"),
    (re.compile(r"[ \t]+"), " "),
]


def masked(line):
    for pattern, replacement in MASKS:
        line = pattern.sub(replacement, line)
    return line.strip()


def examples(path):
    """(line number, options, setup lines, the block's lines) of each example in a Markdown file."""
    lines = open(path, encoding="utf-8").read().split("\n")
    found, i = [], 0
    while i < len(lines):
        if not lines[i].startswith("<!-- example"):
            i += 1
            continue
        options = lines[i][len("<!-- example"):].replace("-->", "").split()
        setup, i = [], i + 1
        if not lines[i - 1].rstrip().endswith("-->"):
            while not lines[i].startswith("-->"):
                setup.append(lines[i])
                i += 1
            i += 1
        if not lines[i].startswith("```"):
            raise SystemExit("%s:%d: an example comment with no block after it" % (path, i + 1))
        start, i = i + 1, i + 1
        while not lines[i].startswith("```"):
            i += 1
        found.append((start + 1, options, setup, lines[start:i]))
        i += 1
    return found


def transcript(block):
    """The block's commands, each with the lines it shows."""
    steps = []
    for line in block:
        if line.startswith("$ "):
            steps.append([line[2:], []])
        elif steps:
            steps[-1][1].append(line)
    return steps


def matches(expected, actual, unordered):
    expected = [masked(line) for line in expected]
    actual = [masked(line) for line in actual]
    if unordered:
        return sorted(e for e in expected if e != "...") == sorted(actual) if "..." not in expected else \
            all(e in actual for e in expected if e != "...")
    # "..." stands for any lines (none too).
    def walk(e, a):
        if e == len(expected):
            return a == len(actual)
        if expected[e] == "...":
            return any(walk(e + 1, k) for k in range(a, len(actual) + 1))
        return a < len(actual) and expected[e] == actual[a] and walk(e + 1, a + 1)
    return walk(0, 0)


def run(tools, path, number, options, setup, block):
    steps = transcript(block)
    with tempfile.TemporaryDirectory() as work:
        script = ["set -u", "export PATH=%s:$PATH COLUMNS=200 LC_ALL=C.UTF-8" % tools]
        for line in (line for line in setup if line.strip()):
            if line.rstrip().endswith("&"):
                script.append("{ %s\n} >/dev/null 2>&1 &" % line.rstrip()[:-1])
            else:
                script.append("{ %s\n} >/dev/null 2>&1 || { echo '@@ setup failed: %s'; exit 1; }"
                              % (line, line.replace("'", "")))
        script.append("status=0")
        for k, (command, _) in enumerate(steps):
            # The marker between the commands keeps the last one's status for `echo $?`.
            script.append("echo '@@ %d'; (exit $status)" % k)
            if command.rstrip().endswith("&"):
                # A server for the commands after it: started, and waited for until it says it listens.
                # Its output in the file it names (`>devsim.log &`), or in one of ours.
                named = re.search(r">\s*([^\s&|;>]+)", command)
                log = named.group(1) if named else "bg%d.log" % k
                script.append("{ %s\n} >bg%d.log 2>&1 &" % (command.rstrip()[:-1], k))
                script.append("for _ in $(seq 200); do grep -q 'listening on' %s && break; sleep 0.05; done" % log)
            else:
                script.append("{ %s\n} 2>&1" % command)
            script.append("status=$?")
        # Its own process group, stopped whole at the end: the background lines' simulators with it,
        # which would otherwise hold their addresses past the example.
        bash = subprocess.Popen(["bash", "-c", "\n".join(script)], cwd=work, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, start_new_session=True)
        try:
            stdout, _ = bash.communicate(timeout=300)
        finally:
            try:
                os.killpg(bash.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            bash.wait()
    outputs, current = {}, None
    for line in stdout.split("\n"):
        if line.startswith("@@ setup failed"):
            return ["%s:%d: %s" % (path, number, line)]
        if line.startswith("@@ "):
            current = int(line[3:])
            outputs[current] = []
        elif current is not None:
            outputs[current].append(line)
    failures = []
    for k, (command, expected) in enumerate(steps):
        if command.rstrip().endswith("&"):
            continue
        actual = outputs.get(k, [])
        while actual and actual[-1] == "":
            actual.pop()
        if not matches(expected, actual, "unordered" in options):
            failures.append("%s:%d: $ %s\n--- the document shows\n%s\n--- the program printed\n%s"
                            % (path, number, command, "\n".join(expected), "\n".join(actual)))
    return failures


def main():
    if len(sys.argv) < 3:
        print(__doc__.strip())
        return 2
    tools = os.path.abspath(sys.argv[1])
    failures, count = [], 0
    for path in sys.argv[2:]:
        for number, options, setup, block in examples(path):
            count += 1
            failures += run(tools, path, number, options, setup, block)
    for failure in failures:
        print("FAIL: " + failure + "\n")
    print("%d examples run, %d differences" % (count, len(failures)))
    return 1 if failures or count == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
