#!/usr/bin/env python3
"""The example rollout's speed (inside `unshare -n`, or on loopback addresses
only in any case): 30 local-connection sites of 4 simulated devices each,
one simulator serving all 120, beside one such site alone; the role's
defaults (a canary, then batches of half the sites), --forks 30. Prints
each run's wall time, the whole rollout's ratio to one site, and where the
time went, task by task (bench/callback_plugins/task_times.py, ours). A
second run of the same (nothing left to write) is timed too.
usage: rollout_bench.py [COLLECTIONS_PATH]   (default: the checkout's ansible/)
"""
import os, subprocess, sys, tempfile, time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
tools = os.path.join(root, "build", "linux", "tools")
if len(sys.argv) > 1 and sys.argv[1] in ("-h", "--help"):
    print(__doc__.strip())
    sys.exit(0)
collections = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.join(root, "ansible")
playbook = os.path.join(collections, "rollout.yml")
if not os.path.exists(playbook):
    playbook = os.path.join(root, "ansible", "rollout.yml")
SITES, DEVICES = 30, 4


def inventory(path, work, sites):
    lines = ["all:", "  vars:", "    ansible_connection: local", "    ansible_python_interpreter: /usr/bin/python3",
             "    loadwright_tavo_update_src: %s/tavo-update" % tools,
             "    loadwright_controller_executable: %s/tavo-update" % tools,
             "    loadwright_remote_dir: \"%s/sites/{{ inventory_hostname }}\"" % work,
             "    loadwright_log: \"%s/sites/{{ inventory_hostname }}/record.jsonl\"" % work,
             "    loadwright_records_dir: %s/records" % work,
             "  children:", "    sites:", "      children:", "        canary:", "          hosts:"]
    for s in range(sites):
        devices = ", ".join("127.0.27.%d" % (s * DEVICES + d + 1) for d in range(DEVICES))
        if s == 0:
            lines += ["            site1:", "              loadwright_devices: [%s]" % devices, "      hosts:"]
        else:
            lines += ["        site%d:" % (s + 1), "          loadwright_devices: [%s]" % devices]
    if sites == 1:
        lines = lines[:-1]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def rollout(work, sites, label):
    inv = os.path.join(work, "sites-%d.yml" % sites)
    inventory(inv, work, sites)
    times = os.path.join(work, "times-%s.txt" % label)
    env = dict(os.environ, ANSIBLE_COLLECTIONS_PATH=collections, ANSIBLE_CALLBACKS_ENABLED="task_times",
               ANSIBLE_CALLBACK_PLUGINS=os.path.join(root, "bench", "callback_plugins"), ANSIBLE_FORKS="30",
               LOADWRIGHT_TASK_TIMES=times, ANSIBLE_RETRY_FILES_ENABLED="False", ANSIBLE_LOCALHOST_WARNING="False",
               ANSIBLE_HOME=os.path.join(work, "ansible-home"), ANSIBLE_PIPELINING="True")
    start = time.monotonic()
    p = subprocess.run(["ansible-playbook", "-i", inv, playbook, "-e", "loadwright_package=%s/pkg.tvf" % work],
                       env=env, capture_output=True, text=True)
    seconds = time.monotonic() - start
    if p.returncode != 0:
        print(p.stdout[-3000:], p.stderr[-2000:])
        sys.exit("rollout_bench: the rollout of %d sites failed" % sites)
    with open(times) as f:
        top = f.read().splitlines()[:6]
    return seconds, top


with tempfile.TemporaryDirectory() as work:
    with open(os.path.join(work, "soft.bin"), "wb") as f:
        f.write(os.urandom(300000))
    subprocess.run([os.path.join(tools, "tvf"), "build", "-o", os.path.join(work, "pkg.tvf"), "--software",
                    os.path.join(work, "soft.bin"), "--version", "B", "--date", "2026-12-16 10:00:00"],
                   check=True, stdout=subprocess.DEVNULL)
    sim = subprocess.Popen([os.path.join(tools, "tavo-devsim"), "--listen", "127.0.27.1-%d" % (SITES * DEVICES),
                            "--expect", os.path.join(work, "pkg.tvf")], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    try:
        time.sleep(0.5)
        one, one_top = rollout(work, 1, "one")
        subprocess.run(["rm", "-rf", os.path.join(work, "sites"), os.path.join(work, "records")], check=True)
        whole, whole_top = rollout(work, SITES, "all")
        again, _ = rollout(work, SITES, "again")
    finally:
        sim.terminate()
        sim.wait()
    print("one site of %d devices: %.1f s" % (DEVICES, one))
    print("%d sites of %d devices: %.1f s, %.1fx one site; run again (nothing to write): %.1f s"
          % (SITES, DEVICES, whole, whole / one, again))
    print("where the %d sites' time went:" % SITES)
    for line in whole_top:
        print("  " + line)
    print("one site's:")
    for line in one_top:
        print("  " + line)
