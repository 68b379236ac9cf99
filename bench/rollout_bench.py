#!/usr/bin/env python3
"""The rollout's speed (loadwright.fleet.rollout), against Ansible's own floor.
30 sites of 4 simulated devices each, one simulator serving all 120, beside
one such site alone; batches of half the other sites, --forks 30. With
--ssh each site is a host reached over real SSH (one sshd a site on its own
loopback address, pipelining on: tests/ansible/ssh-sites), in a network and
mount namespace of the bench's own; without it, local connections.
The floor is the same plays on the same hosts with the write replaced by
`command: sleep 1.6`, what a site's 4 devices take: what Ansible itself
costs for that shape. Printed: each run's wall time; 30 sites against one;
ours against the floor (30 sites: the ratio; one site: the difference);
a second run of ours (nothing left to write); and where the 30 sites' time
went, task by task (bench/callback_plugins/task_times.py, ours). The tool
pushed to the sites is the build's, stripped, as the release's is.
usage: rollout_bench.py [--ssh] [COLLECTIONS_PATH]   (default: the checkout's ansible/)
"""
import os, shutil, subprocess, sys, tempfile, time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
tools = os.path.join(root, "build", "linux", "tools")
args = sys.argv[1:]
if args and args[0] in ("-h", "--help"):
    print(__doc__.strip())
    sys.exit(0)
ssh = "--ssh" in args
args = [a for a in args if a != "--ssh"]
if ssh and not os.environ.get("LW_BENCH_NAMESPACE"):
    # Loopback only, and a /run and a user of the bench's own for the sshds.
    os.execvpe("unshare", ["unshare", "-n", "-m", sys.executable] + sys.argv,
               dict(os.environ, LW_BENCH_NAMESPACE="1"))
if ssh:
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
collections = os.path.abspath(args[0]) if args else os.path.join(root, "ansible")
ssh_sites = os.path.join(root, "tests", "ansible", "ssh-sites")
SITES, DEVICES, SECONDS = 30, 4, 1.6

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
      ansible.builtin.command: sleep %(seconds)s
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
      ansible.builtin.command: sleep %(seconds)s
      changed_when: true
- name: The table
  hosts: sites
  gather_facts: false
  tasks:
    - name: A table
      ansible.builtin.debug: {msg: the table}
      run_once: true
""" % dict(seconds=SECONDS)


def inventory(path, work, sites, connection):
    lines = ["all:", "  vars:"] + connection + [
        "    loadwright_tavo_update_src: %s/tavo-update" % work,
        "    loadwright_controller_executable: %s/tavo-update" % tools,
        "    loadwright_remote_dir: \"%s/sites/{{ inventory_hostname }}\"" % work,
        "    loadwright_log: \"%s/sites/{{ inventory_hostname }}/record.jsonl\"" % work,
        "    loadwright_records_dir: %s/records" % work,
        "  children:", "    sites:", "      children:", "        canary:", "          hosts:"]
    for s in range(sites):
        devices = ", ".join("127.0.27.%d" % (s * DEVICES + d + 1) for d in range(DEVICES))
        host = ["ansible_host: 127.0.42.%d" % (s + 1)] if ssh else []
        if s == 0:
            lines += ["            site1:"] + ["              " + h for h in host]
            lines += ["              loadwright_devices: [%s]" % devices, "      hosts:"]
        else:
            lines += ["        site%d:" % (s + 1)] + ["          " + h for h in host]
            lines += ["          loadwright_devices: [%s]" % devices]
    if sites == 1:
        lines = lines[:-1]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def play(work, playbook, sites, label, connection):
    inv = os.path.join(work, "sites-%s.yml" % label)
    inventory(inv, work, sites, connection)
    times = os.path.join(work, "times-%s.txt" % label)
    env = dict(os.environ, ANSIBLE_COLLECTIONS_PATH=collections, ANSIBLE_CALLBACKS_ENABLED="task_times",
               ANSIBLE_CALLBACK_PLUGINS=os.path.join(root, "bench", "callback_plugins"), ANSIBLE_FORKS="30",
               LOADWRIGHT_TASK_TIMES=times, ANSIBLE_RETRY_FILES_ENABLED="False", ANSIBLE_LOCALHOST_WARNING="False",
               ANSIBLE_HOME=os.path.join(work, "ansible-home"), ANSIBLE_PIPELINING="True",
               ANSIBLE_SSH_CONTROL_PATH_DIR=os.path.join(work, "cp"), ANSIBLE_REMOTE_TEMP=os.path.join(work, "tmp"),
               ANSIBLE_COLLECTIONS_ON_ANSIBLE_VERSION_MISMATCH="ignore", ANSIBLE_DEVEL_WARNING="False")
    start = time.monotonic()
    p = subprocess.run(["ansible-playbook", "-i", inv, playbook, "-e", "loadwright_package=%s/pkg.tvf" % work],
                       env=env, capture_output=True, text=True)
    seconds = time.monotonic() - start
    if p.returncode != 0:
        print(p.stdout[-3000:], p.stderr[-2000:])
        sys.exit("rollout_bench: the %s run of %d sites failed" % (label, sites))
    with open(times) as f:
        top = f.read().splitlines()[:8]
    return seconds, top


with tempfile.TemporaryDirectory() as work:
    connection = ["    ansible_connection: local", "    ansible_python_interpreter: /usr/bin/python3"]
    if ssh:
        subprocess.run([ssh_sites, "prepare", work], check=True)
        subprocess.run([ssh_sites, "start", work] + ["127.0.42.%d" % (s + 1) for s in range(SITES)], check=True)
        connection = subprocess.run([ssh_sites, "vars", work], check=True, capture_output=True,
                                    text=True).stdout.rstrip("\n").split("\n")
    subprocess.run(["strip", "-o", os.path.join(work, "tavo-update"), os.path.join(tools, "tavo-update")], check=True)
    with open(os.path.join(work, "soft.bin"), "wb") as f:
        f.write(os.urandom(300000))
    subprocess.run([os.path.join(tools, "tvf"), "build", "-o", os.path.join(work, "pkg.tvf"), "--software",
                    os.path.join(work, "soft.bin"), "--version", "B", "--date", "2026-12-16 10:00:00"],
                   check=True, stdout=subprocess.DEVNULL)
    floor_playbook = os.path.join(work, "floor.yml")
    with open(floor_playbook, "w") as f:
        f.write(FLOOR)
    sim = subprocess.Popen([os.path.join(tools, "tavo-devsim"), "--listen", "127.0.27.1-%d" % (SITES * DEVICES),
                            "--expect", os.path.join(work, "pkg.tvf")], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    try:
        time.sleep(0.5)
        floor_one, _ = play(work, floor_playbook, 1, "floor-one", connection)
        floor_all, floor_top = play(work, floor_playbook, SITES, "floor-all", connection)
        one, one_top = play(work, "loadwright.fleet.rollout", 1, "one", connection)
        shutil.rmtree(os.path.join(work, "sites"))
        shutil.rmtree(os.path.join(work, "records"))
        whole, whole_top = play(work, "loadwright.fleet.rollout", SITES, "all", connection)
        again, again_top = play(work, "loadwright.fleet.rollout", SITES, "again", connection)
    finally:
        sim.terminate()
        sim.wait()
        if ssh:
            subprocess.run([ssh_sites, "stop", work])
    print("%s, %d sites of %d devices, --forks 30" % ("over SSH" if ssh else "local connections", SITES, DEVICES))
    print("one site: %.1f s; the floor's one site: %.1f s (ours %.1f s more)" % (one, floor_one, one - floor_one))
    print("%d sites: %.1f s (%.1fx one site); the floor's: %.1f s (%.1fx its one site); ours %.2fx the floor"
          % (SITES, whole, whole / one, floor_all, floor_all / floor_one, whole / floor_all))
    print("run again (nothing to write): %.1f s" % again)
    print("where the %d sites' time went:" % SITES)
    for line in whole_top:
        print("  " + line)
    print("run again:")
    for line in again_top:
        print("  " + line)
    print("the floor's:")
    for line in floor_top:
        print("  " + line)
