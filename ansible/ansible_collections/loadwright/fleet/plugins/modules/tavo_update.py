#!/usr/bin/python
# -*- coding: utf-8 -*-

# Copyright: QM-TAVO Loadwright developers
# GNU General Public License v3.0+ (see LICENSE or https://www.gnu.org/licenses/gpl-3.0.txt)

"""Runs tavo-update --json on the managed host and returns what happened to
each device as data."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: tavo_update
short_description: Write a Loadwright firmware package to a site's QM-TAVO devices
description:
  - Runs C(tavo-update --json) on the managed host, which sits on the devices' network, and returns what
    happened to each device, as the tool's events give it.
  - Each device is written as the Loadwright window writes it; C(tavo-update) checks the package (and, with
    I(trusted_keys) or the host's trust policy, its signature) before it connects anywhere.
  - Idempotent through the site's run record I(log). A device that the record says holds this package (its
    SHA-256) with these commands is not written again unless I(force) is true; the tool decides, by its record's
    order. The task is C(changed) when a device was written or a file of I(copy) was put in place (in check mode,
    would be).
  - In check mode nothing changes anywhere and nothing connects to a device. When the package is on the host,
    the module runs C(tavo-update --check), which checks it and its signature and reads the record; when it is
    not there yet, the package of I(copy) is checked on the controller (I(controller_executable)) or
    I(package_sha256) named, and the devices are judged by the record alone (C(tavo-update history --sha256),
    read-only; on the controller's copy of the record I(record_copy) when the host has no C(tavo-update) yet).
    Either way it returns, per device, what a real run would do, and which files of I(copy) would be replaced.
  - Diff mode, in check mode and in real runs, shows per device the package it holds by the record before and
    after, and each file of I(copy) that is or would be replaced.
  - The task fails when any device failed, when the package or its signature was refused, or when the tool
    could not run; C(msg) then says so once, with each failed device.
  - A write in flight is never interrupted from Ansible. C(tavo-update) runs in a session of its own and goes
    on to its end when the play is interrupted (Ctrl+C, C(kill) of C(ansible-playbook), a task C(timeout));
    its run record then says what happened to each device, and the next run's skip of written devices acts on
    it (that run waits for the one still writing, as they share the record's lock, up to I(lock_wait)).
version_added: "1.0.0"
author:
  - QM-TAVO Loadwright developers (@loadwright)
options:
  package:
    description:
      - The package (C(.tvf)) to write, a path on the managed host; never empty and never starting with C(-).
      - When it is a I(dest) of I(copy), the controller hashes its I(src) itself, and a site whose answer names
        another SHA-256 fails the task, naming both.
    type: path
    required: true
  package_sha256:
    description:
      - In check mode, the package's SHA-256 when the package is not on the host yet, 64 hexadecimal digits
        (the action plugin gives the controller's own when the package is a file of I(copy)); the devices are
        then judged by the record alone. Ignored outside check mode.
    type: str
  devices:
    description:
      - The devices' IPv4 addresses, written in this order; a list, or one string of one address or of several
        separated by commas (spaces around them are dropped).
      - Each is checked on the controller before anything is sent, by the tool's own rules (four decimal parts of 0
        to 255, no leading zero, not 0.0.0.0 or 255.255.255.255, none twice); the first that is none fails the task
        naming it and its place (C(devices[1]) and the tool's words, such as C(not an IPv4 address) and the
        entry), with no file sent and no device connected to, in check mode too.
    type: list
    elements: str
  devices_file:
    description:
      - A file on the managed host with more addresses, one a line (C(#) starts a comment); the tool checks them
        there before it connects anywhere.
      - Like every file name of this module, never empty and never starting with C(-) (give C(./-x)).
    type: path
  parallel:
    description:
      - How many devices are written at once (C(tavo-update --parallel)), 1 or more; fewer, said, when the system
        allows the tool fewer open files.
    type: int
  stop_after:
    description: Start no further device once this many have failed (1 or more).
    type: int
  safeboot:
    description: Use the devices' backup commands (C(BACK UP)), as the window's Safeboot box.
    type: bool
    default: false
  reply_wait:
    description: The stall limit in seconds (0.1 to 86400), the longest wait for a whole reply line or for a
      device to take any byte of a send.
    type: float
  connect_wait:
    description: The longest wait in seconds (0.1 to 86400) for a device to accept the connection.
    type: float
  lock_wait:
    description:
      - The longest wait in seconds (0 to 86400) for another run that holds the site's record I(log) (the tool's
        default is 300). A wait that happened is said as a warning.
    type: float
  trusted_keys:
    description:
      - A PEM file of trusted public keys (ECDSA P-256) on the managed host. When given, the package must carry
        a signature by one of them (and of the host's trust policy, when it has one).
    type: path
  signature:
    description: The package's signature file on the managed host (default the package's path with C(.sig)).
    type: path
  log:
    description:
      - The site's run record on the managed host, which the tool appends its events to. It is the site's
        memory of what each device holds; without it every device is written.
      - Lines of the record that are not whole events are skipped by the tool; each such note comes back as a
        warning of the task.
    type: path
  metrics:
    description:
      - A file on the managed host that the tool writes the run's metrics to, in the Prometheus text format (for
        node-exporter's textfile collector), whole, at the end of every run.
    type: path
  metrics_labels:
    description:
      - Labels on every metric of I(metrics), name to value (a site, a line). A name is letters, digits and C(_),
        not first a digit, not starting with C(__), and neither C(state) nor C(metrics_file) (the tool's own).
    type: dict
  requested_by:
    description:
      - Who asked for the run, recorded in the site's record beside the user the tool runs as (C(tavo-update
        --requested-by); 1 to 256 bytes of UTF-8, no control character). Not given, the action plugin gives the
        controller's user (under sudo there, the user who ran sudo), so that a run under C(become) still says who
        asked. Needs the C(tavo-update) of this release on the host.
    type: str
  force:
    description: Write every device, also those the record says hold this package already.
    type: bool
    default: false
  executable:
    description:
      - The C(tavo-update) program to run. In check mode a program that cannot be run yet (missing, or without
        its execute bit) while a file of I(copy) would put it right is no failure; the devices are then judged on
        the controller.
    type: path
    default: tavo-update
  deb:
    description:
      - A Debian package of the tools on the managed host (usually a file of I(copy)), installed with C(apt-get)
        before the devices are written when the host holds another version of it or none (needs root there). In
        check mode only said.
    type: path
  fail_unreachable:
    description:
      - A host that cannot be reached fails the task (its result saying C(unreachable)) rather than being left
        out of the play, so that C(rescue) and C(max_fail_percentage) count it. The rollout sets it.
    type: bool
    default: false
  copy:
    description:
      - Files on the controller to put on the host before the devices are written (the package, its signature,
        the trusted keys, the tool, the host's trust policy). Each goes only when the host lacks it or holds other
        bytes (compared by SHA-256), made whole beside its place and then renamed; missing folders above it are
        made. Its owner, group and mode are set as given when they differ. Not in check mode, which says what
        would be replaced or have its owner, group or mode set (as C(ansible.builtin.copy) does).
      - I(src) and I(dest) are never empty and never start with C(-).
    type: list
    elements: dict
    suboptions:
      src:
        description: The file on the controller.
        type: path
        required: true
      dest:
        description: Where it goes on the host.
        type: path
        required: true
      mode:
        description:
          - Its permissions there, as C(ansible.builtin.copy) takes them. Give it quoted (C("0644")) or as
            an octal number in YAML (C(0644)); a number without its leading zero (C(644)) is taken as decimal.
        type: raw
        default: "0644"
      owner:
        description: Its owner there (by default the user the module runs as).
        type: str
      group:
        description: Its group there.
        type: str
      dir_mode:
        description: The permissions of the folder that holds it, when it is made or when I(owner) is given.
        type: raw
  controller_executable:
    description:
      - In check mode, the controller's C(tavo-update), which checks the package of I(copy) (its loader checks, its
        signature) before it is on the host, and judges the devices by I(record_copy) when the host has no tool yet.
    type: path
    default: tavo-update
  record_copy:
    description:
      - A file on the controller kept as a copy of the site's record I(log), replaced whole after a real run (made
        as the controller's umask says); only the bytes the copy lacks travel. Check mode writes nothing on the
        controller; it brings a temporary copy up to date when it needs one.
      - When its name is the host's inventory name with C(.log), that name must be a plain file name (no C(/), no
        control character, not C(.) or C(..)), or the task fails before anything is sent.
    type: path
  plugin_data:
    description:
      - Internal, set by this module's action plugin and never by a play (the files it sent, their checksums,
        what the controller's copy of the record holds).
    type: dict
notes:
  - Needs C(tavo-update) on the managed host (the Linux archive's or the Debian package's); the role
    C(loadwright.fleet.rollout) can push it there (C(loadwright_tavo_update_src)) or install the package
    (C(loadwright_deb_src)).
attributes:
  check_mode:
    description: Can run in check mode and return changed status prediction without modifying target.
    support: full
  diff_mode:
    description: Will return details on what has changed (or possibly needs changing in check_mode), when in diff mode.
    support: full
"""

EXAMPLES = r"""
- name: Write the site's devices that do not hold the package yet
  loadwright.fleet.tavo_update:
    package: /var/lib/loadwright/update.tvf
    devices:
      - 192.0.2.10
      - 192.0.2.11
    trusted_keys: /var/lib/loadwright/trusted-keys.pem
    log: /var/lib/loadwright/record.jsonl
  register: written

- name: Say which devices failed
  ansible.builtin.debug:
    msg: "{{ written.failed_devices }}"
  when: written.failed_devices | length > 0
"""

RETURN = r"""
devices:
  description: One entry per device, in the order the devices were given.
  returned: when the tool ran
  type: list
  elements: dict
  contains:
    address:
      description: The device's IPv4 address.
      type: str
    outcome:
      description: The window's outcome number, 0 when written (or already written); -1 when nothing was sent.
      type: int
    message:
      description: The window's message for the outcome, what an interrupt left, or the tool's words for a
        device the record says holds the package (C(already written (run RUN, TIME))), or in check mode what a
        run would do.
      type: str
    skipped:
      description: True when the device was not written because the record says it holds the package.
      type: bool
    started:
      description: False for a device a rule left not started (I(stop_after)), or an interrupt.
      type: bool
    would_write:
      description: In check mode, whether a real run would write the device.
      type: bool
    holds:
      description:
        - In check mode, what the device holds by the record (C(sha256), C(version), and from the record's history
          C(commands), C(run), C(time)), or null when nothing known.
      type: dict
    components:
      description: Per component (TAVO, FPGA, VSTR) its C(name), its C(mark) and the C(bytes) of its data sent
        to the device.
      type: list
      elements: dict
    reached:
      description: Whether the write reached the device (it took a command and did not refuse it).
      type: bool
    seconds:
      description: How long the device's run took.
      type: float
    attempts:
      description: How many attempts the device had.
      type: int
  sample:
    - address: 192.0.2.10
      outcome: 0
      message: The update was completed.
      skipped: false
      started: true
      components: [{name: TAVO, mark: ok, bytes: 300000}, {name: FPGA, mark: ok, bytes: 200000},
                   {name: VSTR, mark: ok, bytes: 8}]
      reached: true
      seconds: 1.6
      attempts: 1
written:
  description: How many devices were written (in check mode, how many would be).
  returned: when the tool ran
  type: int
  sample: 2
already_written:
  description: How many devices were not written because the record says they hold the package.
  returned: when the tool ran
  type: int
  sample: 0
failed_devices:
  description: The addresses of the devices that were not written.
  returned: when the tool ran
  type: list
  elements: str
  sample: [192.0.2.11]
package:
  description: What the tool's C(package) event says of the package.
  returned: when the package passed its checks
  type: dict
  contains:
    sha256:
      description: The SHA-256 of the whole package file.
      type: str
    version:
      description: The package's version text.
      type: str
    build_date:
      description: The package's build date, ISO 8601.
      type: str
    signed_by:
      description: The fingerprint of the trusted key that signed it, or null.
      type: str
rc:
  description: The tool's exit status (0 every device written, 1 the package or its signature refused,
    2 usage, 3 a device failed, 4 output lost, 130 interrupted).
  returned: always
  type: int
  sample: 0
cmd:
  description: The command line the module ran on the host.
  returned: always
  type: list
  elements: str
  sample: [/usr/local/bin/tavo-update, --json, --skip-written, --log, /var/lib/loadwright/record.jsonl,
           /var/lib/loadwright/update.tvf, 192.0.2.10]
stderr:
  description: What the tool said on its standard error (notes, warnings, its refusals).
  returned: always
  type: str
  sample: ""
installed:
  description: The files of I(copy) (and the package I(deb)) that were put in place or whose owner, group or mode
    was set (in check mode, those that would be).
  returned: always
  type: list
  elements: str
  sample: [/var/lib/loadwright/update.tvf]
"""

import base64
import grp
import hashlib
import os
import pwd
import signal
import stat
import subprocess
import tempfile
import traceback

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.loadwright.fleet.plugins.module_utils.tavo_update import (
    check_diff, diff_of, events_of, held_text, package_of, package_text, tool_arguments, tool_message, tool_notes)


def skip_written(params):
    return params["log"] is not None and not params["force"]


def common_arguments(params):
    return tool_arguments(params) + (["--skip-written"] if skip_written(params) else [])


def run_tool(args):
    """Runs the tool in a session of its own, so that no interrupt of the
    play reaches a write in flight, and waits for its report. An interrupt of
    the module leaves the tool to finish on its own."""
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, signal.SIG_IGN)
    child = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
    out, err = child.communicate()
    return child.returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace")


def fail(module, message, **result):
    """Fails with `message` and the exception being handled, as Ansible shows it with -vvv."""
    result.setdefault("rc", -1)
    result.setdefault("cmd", [])
    result.setdefault("stderr", "")
    module.fail_json(msg=message, exception=traceback.format_exc(), **result)


def in_given_order(params, entries):
    """Device entries in the order the devices were given (those of a devices file after them)."""
    order = dict((address, i) for i, address in enumerate(params["devices"] or []))
    return sorted(entries, key=lambda e: order.get(e["address"], len(order)))


def check_by_tool(module, executable):
    """Check mode with the package on the host: tavo-update --check, which reads the record and connects nowhere."""
    params = module.params
    args = [executable, "--json", "--check"] + common_arguments(params) + ["--", params["package"]] + (params["devices"] or [])
    rc, out, err = run_tool(args)
    events = events_of(out)
    devices = []
    for e in events:
        if e.get("event") != "check":
            continue
        would = bool(e.get("would_write"))
        holds = dict(sha256=e.get("held_sha256"), version=e.get("held_version")) if e.get("held_sha256") else None
        devices.append(dict(address=e.get("address"), outcome=0, message=e.get("message"), would_write=would,
                            skipped=not would, holds=holds))
    return dict(rc=rc, cmd=args, stderr=err, devices=in_given_order(params, devices), failed_devices=[],
                package=package_of(events) or {})


def history(module, executable, sha256):
    """The record's verdict on each device for the package `sha256` (tavo-update history, read-only), by address."""
    params = module.params
    if params["log"] is None or not os.path.exists(params["log"]):
        return {}, [], 0, ""
    args = [executable, "history", "--json", "--sha256=" + sha256]
    if params["safeboot"]:
        args.append("--safeboot")
    args += ["--address=" + address for address in params["devices"] or []]
    args += ["--", params["log"]]
    rc, out, err = run_tool(args)
    if rc != 0:
        module.fail_json(msg="cannot read the site's record: %s" % tool_message(err, rc), rc=rc, cmd=args, stderr=err)
    warn_of_notes(module, err)
    return dict((e["address"], e) for e in events_of(out)), args, rc, err


def check_by_record(module, executable):
    """Check mode with the package not on the host yet: the record alone says
    what a run would do with the package of that digest: the tool's verdict,
    never worked out here."""
    params = module.params
    sha256 = params["package_sha256"].lower()
    verdicts, args, rc, err = history(module, executable, sha256)
    devices = []
    for address in params["devices"] or []:
        verdict = verdicts.get(address, {})
        would = params["force"] or verdict.get("would_write", True)
        devices.append(dict(address=address, outcome=0, message="would write" if would else verdict["verdict"],
                            would_write=would, skipped=not would, holds=verdict.get("holds")))
    known = (params["plugin_data"] or {}).get("package") or {}
    return dict(rc=rc, cmd=args, stderr=err, devices=devices, failed_devices=[],
                package=dict(sha256=sha256, version=known.get("version") if known.get("sha256") == sha256 else None))


def write(module, executable):
    params = module.params
    args = [executable, "--json"] + common_arguments(params) + ["--", params["package"]] + (params["devices"] or [])
    try:
        rc, out, err = run_tool(args)
    except OSError as e:
        fail(module, "cannot run %s: %s" % (executable, e), cmd=args)
    events = events_of(out)
    attempts = {}
    last = {}
    for e in events:
        if e.get("event") == "done":
            attempts[e["address"]] = attempts.get(e["address"], 0) + (0 if e.get("skipped") else 1)
            last[e["address"]] = e
    devices = []
    for address, e in last.items():
        device = dict((key, e.get(key)) for key in ("address", "outcome", "message", "components", "seconds"))
        device["skipped"] = bool(e.get("skipped"))
        device["started"] = e.get("started", True)
        device["reached"] = e.get("reached", False)
        device["attempts"] = attempts.get(address, 0)
        devices.append(device)
    devices = in_given_order(params, devices)
    result = dict(rc=rc, cmd=args, stderr=err, devices=devices,
                  failed_devices=[d["address"] for d in devices if d["outcome"] != 0])
    package = package_of(events)
    if package:
        result["package"] = package
    return result


def record_part(module):
    """What the controller's copy of the site's record lacks: the bytes after
    it when it is the record's beginning, else the whole record."""
    known, log = (module.params["plugin_data"] or {}).get("record_known"), module.params["log"]
    if known is None or log is None or not os.path.isfile(log):
        return None
    try:
        with open(log, "rb") as f:
            data = f.read()
    except OSError as e:
        fail(module, "cannot read the site's record %s: %s" % (log, e))
    size = int(known.get("size") or 0)
    start = 0
    if 0 < size <= len(data) and hashlib.sha1(data[:size]).hexdigest() == known.get("sha1"):  # nosec
        start = size
    return {"from": start, "data": base64.b64encode(data[start:]).decode("ascii")}


def attributes_of(path):
    """A file's mode, owner and group, as the diff says them."""
    status = os.stat(path)
    try:
        owner = pwd.getpwuid(status.st_uid).pw_name
    except KeyError:
        owner = str(status.st_uid)
    try:
        group = grp.getgrgid(status.st_gid).gr_name
    except KeyError:
        group = str(status.st_gid)
    return "mode %04o, owner %s, group %s" % (stat.S_IMODE(status.st_mode), owner, group)


def make_folder(module, folder, item):
    """The folders above a file of copy, made when missing; the one that holds
    it given the entry's owner, group and folder mode. In check mode only
    said (True: it would change)."""
    if not os.path.isdir(folder):
        if module.check_mode:
            return True
        os.makedirs(folder, 0o755)
    changed = False
    if item.get("dir_mode") is not None:
        changed = module.set_mode_if_different(folder, item["dir_mode"], changed)
    if item.get("owner") is not None:
        changed = module.set_owner_if_different(folder, item["owner"], changed)
    if item.get("group") is not None:
        changed = module.set_group_if_different(folder, item["group"], changed)
    return changed


def set_attributes(module, path, item, changed):
    """The entry's mode, owner and group on `path`; in check mode only said."""
    changed = module.set_mode_if_different(path, item.get("mode", "0644"), changed)
    if item.get("owner") is not None:
        changed = module.set_owner_if_different(path, item["owner"], changed)
    if item.get("group") is not None:
        changed = module.set_group_if_different(path, item["group"], changed)
    return changed


def arrived(module, item):
    """Where a file the action plugin sent is on the host: the temporary file
    it transferred, or one made beside its place from the bytes it gave
    within the module's arguments."""
    if item.get("path"):
        return item["path"]
    folder = os.path.dirname(item["dest"])
    descriptor, path = tempfile.mkstemp(prefix="." + os.path.basename(item["dest"]) + ".", dir=folder)
    with os.fdopen(descriptor, "wb") as f:
        f.write(base64.b64decode(item["data"]))
    module.add_cleanup_file(path)
    return path


def place_files(module):
    """The files the action plugin sent, moved into their places whole, and
    the owner, group and mode of every file of copy made as asked. In check
    mode only said: which would change, and how (for the diff), as
    ansible.builtin.copy predicts it: other bytes, or another owner, group or
    mode of the file or of its folder."""
    params, data = module.params, module.params["plugin_data"] or {}
    entries = dict((e["dest"], e) for e in params["copy"] or [])
    sent = dict((e["dest"], e) for e in data.get("install") or [])
    installed, files_diff = [], []
    for expected in data.get("expect") or []:
        dest = expected["dest"]
        item = entries.get(dest, {})
        here = module.sha256(dest) if os.path.isfile(dest) else None
        try:
            if module.check_mode:
                if here != expected["checksum"]:
                    installed.append(dest)
                    files_diff.append((dest, here, expected["checksum"]))
                    continue
                before = attributes_of(dest)
                if make_folder(module, os.path.dirname(dest), item) | set_attributes(module, dest, item, False):
                    installed.append(dest)
                    files_diff.append((dest, before, "set as given (%s)" % wanted_attributes(item)))
                continue
            changed = make_folder(module, os.path.dirname(dest), item)
            if dest in sent and here != expected["checksum"]:
                module.atomic_move(arrived(module, sent[dest]), dest)
                files_diff.append((dest, here, expected["checksum"]))
                changed = True
            elif dest in sent and sent[dest].get("path"):
                os.remove(sent[dest]["path"])  # the host held these bytes already
            if os.path.isfile(dest):
                changed = set_attributes(module, dest, item, changed)
        except (OSError, ValueError) as e:
            fail(module, "cannot put %s in place: %s" % (dest, e))
        if changed:
            installed.append(dest)
    log = params["log"]
    if log is not None and not module.check_mode and not os.path.isdir(os.path.dirname(log) or "."):
        try:
            # Writable by its owner alone, whatever the umask: the tool takes a record only from such a folder.
            os.makedirs(os.path.dirname(log), 0o755)
        except OSError as e:
            fail(module, "cannot make the folder of the record %s: %s" % (log, e))
    return installed, files_diff


def wanted_attributes(item):
    words = ["mode %s" % item.get("mode", "0644")]
    words += ["%s %s" % (key, item[key]) for key in ("owner", "group", "dir_mode") if item.get(key) is not None]
    return ", ".join(words)


def install_deb(module, installed):
    """The Debian package of the tools installed with apt-get when the host
    holds another version of it or none; in check mode only said."""
    deb = module.params["deb"]
    if deb is None:
        return
    if not os.path.isfile(deb):
        if module.check_mode:
            if deb not in installed:
                installed.append(deb)  # it comes with the real run
            return
        module.fail_json(msg="deb: %s is not on the host" % deb, rc=-1, cmd=[], stderr="")
    rc, out, err = module.run_command(["dpkg-deb", "--field", deb, "Package", "Version"])
    fields = dict(line.split(": ", 1) for line in out.splitlines() if ": " in line)
    if rc != 0 or "Package" not in fields:
        module.fail_json(msg="deb: %s is no Debian package: %s" % (deb, err.strip()), rc=rc, cmd=[], stderr=err)
    rc, out, err = module.run_command(["dpkg-query", "--show", "--showformat=${Version} ${db:Status-Status}",
                                       "--", fields["Package"]])
    if rc == 0 and out.strip() == "%s installed" % fields.get("Version"):
        return
    if deb not in installed:
        installed.append(deb)
    if module.check_mode:
        return
    command = ["apt-get", "install", "--yes", "--allow-downgrades", "--", os.path.abspath(deb)]
    rc, out, err = module.run_command(command, environ_update=dict(DEBIAN_FRONTEND="noninteractive"))
    if rc != 0:
        module.fail_json(msg="deb: apt-get could not install %s: %s" % (deb, err.strip() or out.strip()), rc=rc,
                         cmd=command, stderr=err)


def failure_message(result, rc, err):
    devices = result["devices"]
    if rc == 130:
        return "interrupted: %d of %d devices written, the others reported as the tool left them" % (
            result["written"], len(devices))
    failed = [d for d in devices if d["outcome"] != 0 and d.get("started", True)]
    not_started = [d for d in devices if not d.get("started", True)]
    if rc == 3 and (failed or not_started):
        parts = []
        if failed:
            parts.append("%d of %d devices failed: %s" % (len(failed), len(devices), ", ".join(
                "%s (%s)" % (d["address"], d["message"]) for d in failed)))
        if not_started:
            parts.append("%d not started (%s)" % (len(not_started), not_started[0]["message"]))
        return "; ".join(parts)
    return tool_message(err, rc)


def find_executable(module):
    """The host's tavo-update, or None when it cannot be run (yet): not
    there, or without its execute bit."""
    executable = module.params["executable"]
    if os.path.sep in executable:
        return executable if os.path.isfile(executable) and os.access(executable, os.X_OK) else None
    return module.get_bin_path(executable)


def missing_tool(module):
    executable = module.params["executable"]
    module.fail_json(msg="cannot run %s: it is not on %s (the role pushes it there with loadwright_tavo_update_src, "
                         "the Linux archive's tavo-update, or installs the package with loadwright_deb_src; or "
                         "give its path as executable)" % (executable, os.uname()[1]), rc=-1, cmd=[], stderr="")


def warn_of_notes(module, err):
    """The tool's notes on standard error (a wait for another run that held
    the record, record lines skipped as damaged, fewer devices at once), each
    a warning, said at default verbosity."""
    for note in tool_notes(err):
        module.warn(note)


def check_mode(module, installed, files_diff):
    params = module.params
    executable = find_executable(module)
    # The package on the host is checked where it is, unless it is another than the one to come,
    # or a file the tool reads would change first (the keys, the trust policy, the tool).
    here = os.path.isfile(params["package"]) and not (installed and params["package_sha256"])
    if here and params["package_sha256"]:
        here = module.sha256(params["package"]) == params["package_sha256"].lower()
    if not here and not params["package_sha256"]:
        module.fail_json(msg="check mode: %s is not on the host; give package_sha256 to judge the devices by "
                             "the record" % params["package"], rc=2, cmd=[], stderr="")
    if not here and params["devices_file"]:
        module.fail_json(msg="check mode without the package on the host takes devices, not devices_file", rc=2)
    if executable is None:
        if (params["plugin_data"] or {}).get("record_known") is None:
            missing_tool(module)
        # No tool to run here yet (a real run pushes it, or gives it back its
        # execute bit): the controller judges the devices by its copy of the
        # record, brought up to date with this run.
        module.exit_json(changed=bool(installed), verdict_on_controller=True, record=record_part(module),
                         installed=installed, files_diff=files_diff, rc=0, cmd=[], stderr="")
    try:
        result = check_by_tool(module, executable) if here else check_by_record(module, executable)
    except OSError as e:
        fail(module, "cannot run %s: %s" % (executable, e))
    result["written"] = sum(1 for d in result["devices"] if d["would_write"])
    result["already_written"] = sum(1 for d in result["devices"] if not d["would_write"])
    result["installed"] = installed
    result["changed"] = result["written"] > 0 or bool(installed)
    if module._diff:
        result["diff"] = check_diff(result["devices"], result.get("package", {}), files_diff)
    if result["rc"] != 0:
        module.fail_json(msg=tool_message(result["stderr"], result["rc"]), **result)
    if here:
        warn_of_notes(module, result["stderr"])
    module.exit_json(**result)


def real_run(module, installed, files_diff):
    params = module.params
    executable = find_executable(module)
    if executable is None:
        missing_tool(module)
    before = {}
    if module._diff and params["log"] is not None and os.path.isfile(params["package"]):
        # What each device held by the record before this run, for the diff.
        try:
            verdicts = history(module, executable, module.sha256(params["package"]))[0]
        except OSError as e:
            fail(module, "cannot run %s: %s" % (executable, e))
        before = dict((address, held_text(v.get("holds"))) for address, v in verdicts.items())
    result = write(module, executable)
    if result["rc"] not in (1, 2):
        # A refusal says all of them in its message.
        warn_of_notes(module, result["stderr"])
    result["written"] = sum(1 for d in result["devices"] if d["outcome"] == 0 and not d["skipped"])
    result["already_written"] = sum(1 for d in result["devices"] if d["skipped"])
    result["installed"] = installed
    result["changed"] = result["written"] > 0 or len(installed) > 0
    if module._diff:
        package = result.get("package", {})
        coming = package_text(package.get("version"), package.get("sha256"))
        after = []
        for d in result["devices"]:
            if d["outcome"] == 0:
                after.append((d["address"], coming if not d["skipped"] else before.get(d["address"], coming)))
            else:
                after.append((d["address"], "nothing known (%s)" % d["message"]))
        result["diff"] = diff_of([(d["address"], before.get(d["address"], "nothing known")) for d in result["devices"]],
                                 after, files_diff)
    result["record"] = record_part(module)
    if result["rc"] != 0:
        module.fail_json(msg=failure_message(result, result["rc"], result["stderr"]), **result)
    module.exit_json(**result)


def main():
    module = AnsibleModule(
        argument_spec=dict(
            package=dict(type="path", required=True),
            package_sha256=dict(type="str"),
            devices=dict(type="list", elements="str"),
            devices_file=dict(type="path"),
            parallel=dict(type="int"),
            stop_after=dict(type="int"),
            safeboot=dict(type="bool", default=False),
            reply_wait=dict(type="float"),
            connect_wait=dict(type="float"),
            lock_wait=dict(type="float"),
            trusted_keys=dict(type="path"),
            signature=dict(type="path"),
            log=dict(type="path"),
            metrics=dict(type="path"),
            metrics_labels=dict(type="dict"),
            requested_by=dict(type="str"),
            force=dict(type="bool", default=False),
            executable=dict(type="path", default="tavo-update"),
            deb=dict(type="path"),
            fail_unreachable=dict(type="bool", default=False),
            copy=dict(type="list", elements="dict", options=dict(
                src=dict(type="path", required=True), dest=dict(type="path", required=True),
                mode=dict(type="raw", default="0644"), owner=dict(type="str"), group=dict(type="str"),
                dir_mode=dict(type="raw"))),
            controller_executable=dict(type="path", default="tavo-update"),
            record_copy=dict(type="path"),
            plugin_data=dict(type="dict"),
        ),
        required_one_of=[("devices", "devices_file")],
        supports_check_mode=True,
    )
    installed, files_diff = place_files(module)
    if not module.check_mode:
        # The files of copy that the host lacks, or holds other bytes of: the action plugin sends them.
        needs = [e["dest"] for e in (module.params["plugin_data"] or {}).get("expect") or []
                 if not os.path.isfile(e["dest"]) or module.sha256(e["dest"]) != e["checksum"]]
        if needs:
            module.exit_json(changed=len(installed) > 0, needs=needs, installed=installed)
    install_deb(module, installed)
    if not module.check_mode:
        real_run(module, installed, files_diff)
    check_mode(module, installed, files_diff)


if __name__ == "__main__":
    main()
