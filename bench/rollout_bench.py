#!/usr/bin/env python3
"""The rollout's cost (loadwright.fleet.rollout) against Ansible's own floor,
over real SSH: 1, 30 and 100 sites of 4 simulated devices each (one sshd a
site on its own loopback address, pipelining on: tests/ansible/ssh-sites; one
simulator serving every device), batches of half the other sites, --forks 30,
in a network and mount namespace of the bench's own.
The floor is the bare play of the same shape on the same hosts: the checks,
the canary, the batches and the table, each site's write replaced by
`command: sleep T`. T is matched to the real write: before the runs, the
bench times tavo-update writing one site's 4 devices directly, as the module
runs it (--json, --skip-written, a record of its own) but with no Ansible,
three times, and takes the median; the package (TAVO 300,000 bytes, FPGA
200,000, with the device's pauses about 1.6 s) is the one the rollouts write.
Each of our runs writes a new package of that shape (its own version, so
every device is written again and the package travels to every site, as in
a real rollout; the tool stays on the sites after a first run that is not
timed). Each round runs, for each size, ours and the floor side by side,
their order alternating from round to round. Printed: every run's wall time, and per
size the medians and ours against the floor; then where our 100 sites' time
went, task by task (bench/callback_plugins/task_times.py), beside the floor's.
usage: rollout_bench.py [--rounds N] [--sites 1,30,100] [--local] [COLLECTIONS_PATH]
  (default 3 rounds, the checkout's ansible/; --local: local connections, no SSH)
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
tools = os.path.join(root, "build", "linux", "tools")
parser = argparse.ArgumentParser(usage=__doc__.split("usage: ")[1].split("\n")[0])
parser.add_argument("--rounds", type=int, default=3)
parser.add_argument("--sites", default="1,30,100")
parser.add_argument("--local", action="store_true")
parser.add_argument("--ssh", action="store_true", help=argparse.SUPPRESS)  # the default, as it was an option
parser.add_argument("collections", nargs="?", default=os.path.join(root, "ansible"))
if len(sys.argv) > 1 and sys.argv[1] in ("-h", "--help"):
    print(__doc__.strip())
    sys.exit(0)
options = parser.parse_args()
ssh = not options.local
if not os.environ.get("LW_BENCH_NAMESPACE"):
    # Loopback only, and a /run and a user of the bench's own for the sshds.
    os.execvpe("unshare", ["unshare", "-n", "-m", sys.executable] + sys.argv,
               dict(os.environ, LW_BENCH_NAMESPACE="1"))
subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
collections = os.path.abspath(options.collections)
ssh_sites = os.path.join(root, "tests", "ansible", "ssh-sites")
SIZES = [int(n) for n in options.sites.split(",")]
MOST = max(SIZES)
DEVICES = 4

FLOOR = """---
- name: The checks
  hosts: sites
  gather_facts: false
  tasks:
    - name: A check
      ansible.builtin.assert: {that: true, quiet: true}
      run_once: true
- name: The canary
  hosts: canary
  gather_facts: false
  max_fail_percentage: 0
  tasks:
    - name: A site's devices
      ansible.builtin.command: sleep %(seconds).3f
      changed_when: true
- name: The batches
  hosts: sites:!canary
  gather_facts: false
  serial: "{{ [((groups['sites'] | length - 1) / 2) | round(0, 'ceil') | int, 1] | max }}"
  max_fail_percentage: 0
  tasks:
    - name: A check
      ansible.builtin.assert: {that: true, quiet: true}
      run_once: true
    - name: A site's devices
      ansible.builtin.command: sleep %(seconds).3f
      changed_when: true
- name: The table
  hosts: sites
  gather_facts: false
  tasks:
    - name: A table
      ansible.builtin.debug: {msg: the table}
      run_once: true
"""


def device(site, number):
    return "127.1.%d.%d" % (site, number + 1)


def inventory(path, work, sites, connection):
    lines = ["all:", "  vars:"] + connection + [
        "    loadwright_tavo_update_src: %s/tavo-update" % work,
        "    loadwright_controller_executable: %s/tavo-update" % tools,
        "    loadwright_remote_dir: \"%s/sites/{{ inventory_hostname }}\"" % work,
        "    loadwright_log: \"%s/sites/{{ inventory_hostname }}/record.jsonl\"" % work,
        "    loadwright_records_dir: %s/records" % work,
        "  children:", "    sites:", "      children:", "        canary:", "          hosts:"]
    for s in range(1, sites + 1):
        devices = ", ".join(device(s, d) for d in range(DEVICES))
        host = ["ansible_host: 127.0.42.%d" % s] if ssh else []
        if s == 1:
            lines += ["            site1:"] + ["              " + h for h in host]
            lines += ["              loadwright_devices: [%s]" % devices]
            if sites > 1:
                lines.append("      hosts:")
        else:
            lines += ["        site%d:" % s] + ["          " + h for h in host]
            lines += ["          loadwright_devices: [%s]" % devices]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def play(work, playbook, sites, label, package):
    times = os.path.join(work, "times-%s-%d.txt" % (label, sites))
    env = dict(os.environ, ANSIBLE_COLLECTIONS_PATH=collections, ANSIBLE_CALLBACKS_ENABLED="task_times",
               ANSIBLE_CALLBACK_PLUGINS=os.path.join(root, "bench", "callback_plugins"), ANSIBLE_FORKS="30",
               LOADWRIGHT_TASK_TIMES=times, ANSIBLE_RETRY_FILES_ENABLED="False", ANSIBLE_LOCALHOST_WARNING="False",
               ANSIBLE_HOME=os.path.join(work, "ansible-home"), ANSIBLE_PIPELINING="True",
               ANSIBLE_SSH_CONTROL_PATH_DIR=os.path.join(work, "cp"), ANSIBLE_REMOTE_TEMP=os.path.join(work, "tmp"),
               ANSIBLE_COLLECTIONS_ON_ANSIBLE_VERSION_MISMATCH="ignore", ANSIBLE_DEVEL_WARNING="False")
    start = time.monotonic()
    p = subprocess.run(["ansible-playbook", "-i", os.path.join(work, "sites-%d.yml" % sites), playbook,
                        "-e", "loadwright_package=%s" % package], env=env, capture_output=True, text=True)
    seconds = time.monotonic() - start
    if p.returncode != 0:
        print(p.stdout[-4000:], p.stderr[-2000:])
        sys.exit("rollout_bench: the %s run of %d sites failed" % (label, sites))
    with open(times) as f:
        top = f.read().splitlines()[:8]
    return seconds, top


def make_package(work, version):
    """A new package of the bench's shape: every device is written again with it."""
    path = os.path.join(work, "pkg-%s.tvf" % version)
    for image, size in (("soft.bin", 300000), ("fpga.bin", 200000)):
        with open(os.path.join(work, image), "wb") as f:
            f.write(os.urandom(size))
    subprocess.run([os.path.join(tools, "tvf"), "build", "-o", path, "--software", os.path.join(work, "soft.bin"),
                    "--fpga", os.path.join(work, "fpga.bin"), "--version", version,
                    "--date", "2026-12-16 10:00:00"], check=True, stdout=subprocess.DEVNULL)
    return path


def simulator(package):
    listen = []
    for s in range(1, MOST + 1):
        listen += ["--listen", "127.1.%d.1-%d" % (s, DEVICES)]
    sim = subprocess.Popen([os.path.join(tools, "tavo-devsim"), "--expect", package] + listen,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    listening = 0
    while listening < MOST * DEVICES:
        line = sim.stdout.readline()
        if not line:
            sys.exit("rollout_bench: the simulator did not start")
        listening += "listening on" in line
    # Drained in the background so that the simulator never blocks on its log.
    sim.drain = subprocess.Popen(["cat"], stdin=sim.stdout, stdout=subprocess.DEVNULL)
    return sim


def stop(sim):
    sim.terminate()
    sim.wait()
    sim.drain.wait()


with tempfile.TemporaryDirectory() as work:
    connection = ["    ansible_connection: local", "    ansible_python_interpreter: /usr/bin/python3"]
    if ssh:
        subprocess.run([ssh_sites, "prepare", work], check=True)
        subprocess.run([ssh_sites, "start", work] + ["127.0.42.%d" % s for s in range(1, MOST + 1)], check=True)
        connection = subprocess.run([ssh_sites, "vars", work], check=True, capture_output=True,
                                    text=True).stdout.rstrip("\n").split("\n")
    subprocess.run(["strip", "-o", os.path.join(work, "tavo-update"), os.path.join(tools, "tavo-update")], check=True)
    for sites in SIZES:
        inventory(os.path.join(work, "sites-%d.yml" % sites), work, sites, connection)
    rollout = "loadwright.fleet.rollout"
    floor = os.path.join(work, "floor.yml")
    try:
        # The real write of one site's devices, directly: what the floor sleeps.
        package = make_package(work, "0")
        sim = simulator(package)
        writes = []
        for n in range(3):
            # As the module runs it: with a record of its own (a new one, so that every device is written).
            record = os.path.join(work, "alone-%d.jsonl" % n)
            start = time.monotonic()
            subprocess.run([os.path.join(tools, "tavo-update"), "--json", "--skip-written", "--log=" + record, "--",
                            package] + [device(1, d) for d in range(DEVICES)], check=True, stdout=subprocess.DEVNULL)
            writes.append(time.monotonic() - start)
        seconds = statistics.median(writes)
        with open(floor, "w") as f:
            f.write(FLOOR % dict(seconds=seconds))
        # Not timed: the tool pushed to every site, the SSH connections made.
        play(work, rollout, MOST, "warm-up", package)
        stop(sim)
        runs = dict(((kind, sites), []) for kind in ("ours", "floor") for sites in SIZES)
        tops = {}
        for r in range(1, options.rounds + 1):
            for sites in SIZES:
                order = ("ours", "floor") if (r + sites) % 2 else ("floor", "ours")
                for kind in order:
                    if kind == "ours":
                        # A package no site holds yet, so that every device is written.
                        package = make_package(work, "%d-%d" % (r, sites))
                        sim = simulator(package)
                        took, top = play(work, rollout, sites, kind, package)
                        stop(sim)
                    else:
                        took, top = play(work, floor, sites, kind, package)
                    runs[(kind, sites)].append(took)
                    tops[(kind, sites)] = top
                    print("round %d, %3d sites, %-5s %6.2f s" % (r, sites, kind, took), flush=True)
    finally:
        if ssh:
            subprocess.run([ssh_sites, "stop", work])
    print()
    print("%s, %d devices a site, --forks 30, %d rounds; a site's write %.2f s (tavo-update alone: %s), "
          "the floor's sleep the same" % ("over SSH" if ssh else "local connections", DEVICES, options.rounds,
                                         seconds, ", ".join("%.2f" % w for w in writes)))
    print("%5s  %9s  %9s  %6s" % ("sites", "ours", "floor", "ratio"))
    for sites in SIZES:
        ours, bare = statistics.median(runs[("ours", sites)]), statistics.median(runs[("floor", sites)])
        print("%5d  %8.2fs  %8.2fs  %5.2fx" % (sites, ours, bare, ours / bare))
    print("where the %d sites' time went (the last round):" % MOST)
    for line in tops[("ours", MOST)]:
        print("  " + line)
    print("the floor's:")
    for line in tops[("floor", MOST)]:
        print("  " + line)
