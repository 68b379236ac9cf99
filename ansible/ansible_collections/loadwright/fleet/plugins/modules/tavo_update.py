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
  - Idempotent through the site's run record I(log). A device whose last recorded write was this package
    (its SHA-256) with these commands, and succeeded, is not written again unless I(force) is true. The task
    is C(changed) only when a device was written (in check mode, would be).
  - In check mode nothing changes anywhere and nothing connects to a device. When the package is on the host,
    the module runs C(tavo-update --check), which checks it and its signature and reads the record; when it is
    not there yet, the package of I(copy) is checked on the controller (I(controller_executable)) or
    I(package_sha256) named, and the module reads the record alone (C(tavo-update history), read-only). Either way it returns, per device,
    what a real run would do. Diff mode shows per device the package it holds by the record and the one it
    would get.
  - The task fails when any device failed, when the package or its signature was refused, or when the tool
    could not run; C(msg) then says so once, with each failed device.
  - A write in flight is never interrupted from Ansible. C(tavo-update) runs in a session of its own and goes
    on to its end when the play is interrupted (Ctrl+C, C(kill) of C(ansible-playbook), a task C(timeout));
    its run record then says what happened to each device, and the next run's skip of written devices acts on
    it (that run waits for the one still writing, as they share the record's lock).
version_added: "1.0.0"
author:
  - QM-TAVO Loadwright developers (@loadwright)
options:
  package:
    description: The package (C(.tvf)) to write, a path on the managed host.
    type: path
    required: true
  package_sha256:
    description:
      - In check mode, the package's SHA-256 when the package is not on the host yet (the role checks it on
        the controller first); the devices are then judged by the record alone. Ignored outside check mode.
    type: str
  devices:
    description: The devices' IPv4 addresses, written in this order.
    type: list
    elements: str
    default: []
  devices_file:
    description: A file on the managed host with more addresses, one a line (C(#) starts a comment).
    type: path
  parallel:
    description: How many devices are written at once (C(tavo-update --parallel)), 1 to 1024.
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
    type: path
  force:
    description: Write every device, also those the record says hold this package already.
    type: bool
    default: false
  executable:
    description: The C(tavo-update) program to run.
    type: path
    default: tavo-update
  copy:
    description:
      - Files on the controller to put on the host before the devices are written (the package, its signature,
        the trusted keys, the tool). Each goes only when the host lacks it or holds other bytes (compared by
        checksum), made whole beside its place and then renamed; the folders above it are made. Not in check
        mode.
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
        description: Its permissions there.
        type: str
        default: "0644"
  controller_executable:
    description:
      - In check mode, the controller's C(tavo-update), which checks the package of I(copy) (its loader checks, its
        signature) before it is on the host.
    type: path
    default: tavo-update
  record_copy:
    description:
      - A file on the controller kept as a copy of the site's record I(log), replaced whole after the run (in check
        mode too); only the bytes the copy lacks travel.
    type: path
  expect:
    description: Set by the module's action plugin, never by a play; the files of I(copy) with their checksums.
    type: list
    elements: dict
  install:
    description: Set by the module's action plugin, never by a play; files it put on the host, to move into place.
    type: list
    elements: dict
  record_known:
    description: Set by the module's action plugin, never by a play; what the controller's copy of the record holds.
    type: dict
notes:
  - Needs C(tavo-update) on the managed host (the Linux archive's); the role C(loadwright.fleet.rollout) can
    push it there (C(loadwright_tavo_update_src)).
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
      description: The window's message for the outcome, what an interrupt left, or when and by which run it was
        written (a skipped device), or in check mode what a run would do.
      type: str
    skipped:
      description: True when the device was not written because the record says it holds the package.
      type: bool
    would_write:
      description: In check mode, whether a real run would write the device.
      type: bool
    components:
      description: Per component (TAVO, FPGA, VSTR) its C(name), its C(mark) and the C(bytes) of its data sent
        to the device.
      type: list
      elements: dict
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
      components: [{name: TAVO, mark: ok, bytes: 300000}, {name: FPGA, mark: ok, bytes: 200000},
                   {name: VSTR, mark: ok, bytes: 8}]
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
  description: The files of I(copy) that were put on the host (those it held already are not).
  returned: when the devices were written
  type: list
  elements: str
  sample: [/var/lib/loadwright/update.tvf]
needs:
  description: The files of I(copy) the host lacks (the action plugin sends them and runs the module again).
  returned: when the host lacked a file of I(copy)
  type: list
  elements: str
  sample: []
"""

import base64
import hashlib
import os
import signal
import subprocess

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.loadwright.fleet.plugins.module_utils.tavo_update import (
    events_of, package_of, tool_arguments, tool_message)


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


def in_given_order(params, entries):
    """Device entries in the order the devices were given (those of a devices file after them)."""
    order = dict((address, i) for i, address in enumerate(params["devices"]))
    return sorted(entries, key=lambda e: order.get(e["address"], len(order)))


def package_text(version, sha256):
    return "%s (%s)" % (version, sha256) if version else "sha256 %s" % sha256


def diff_of(devices, package):
    """Per device, the package it holds by the record, and the one it would get."""
    before, after = [], []
    for d in devices:
        holds = d.get("holds") or {}
        held = package_text(holds.get("version"), holds.get("sha256")) if holds.get("sha256") else "nothing known"
        coming = package_text(package.get("version"), package.get("sha256")) if d.get("would_write") else held
        before.append("%s: %s" % (d["address"], held))
        after.append("%s: %s" % (d["address"], coming))
    return dict(before="\n".join(before) + "\n", after="\n".join(after) + "\n")


def check_by_tool(module, executable):
    """Check mode with the package on the host: tavo-update --check, which reads the record and connects nowhere."""
    params = module.params
    args = [executable, "--json", "--check"] + common_arguments(params) + [params["package"]] + params["devices"]
    rc, out, err = run_tool(args)
    events = events_of(out)
    package = package_of(events)
    devices = []
    for e in events:
        if e.get("event") != "check":
            continue
        would = bool(e.get("would_write"))
        message = e.get("message")
        holds = dict(sha256=e.get("held_sha256"), version=e.get("held_version")) if e.get("held_sha256") else None
        devices.append(dict(address=e.get("address"), outcome=0, message=message, would_write=would,
                            skipped=not would, holds=holds))
    result = dict(rc=rc, cmd=args, stderr=err, devices=in_given_order(params, devices), failed_devices=[])
    if package:
        result["package"] = package
    return result


def check_by_record(module, executable):
    """Check mode with the package not on the host yet: the record alone says
    what a run would do with the package of that digest (tavo-update history
    --sha256, read-only): the tool's verdict, never worked out here."""
    params = module.params
    verdicts = {}
    args = [executable, "history", "--json", "--sha256", params["package_sha256"]]
    if params["safeboot"]:
        args.append("--safeboot")
    rc, err = 0, ""
    if params["log"] is not None and os.path.exists(params["log"]):
        for address in params["devices"]:
            args += ["--address", address]
        args.append(params["log"])
        rc, out, err = run_tool(args)
        if rc != 0:
            module.fail_json(msg="cannot read the site's record: %s" % tool_message(err, rc), rc=rc, cmd=args,
                             stderr=err)
        verdicts = dict((e["address"], e) for e in events_of(out))
    devices = []
    for address in params["devices"]:
        verdict = verdicts.get(address, {})
        would = params["force"] or verdict.get("would_write", True)
        held = verdict.get("holds")
        message = "would write" if would else verdict["verdict"]
        devices.append(dict(address=address, outcome=0, message=message, would_write=would, skipped=not would,
                            holds=held))
    return dict(rc=rc, cmd=args, stderr=err, devices=devices, failed_devices=[],
                package=dict(sha256=params["package_sha256"].lower()))


def write(module, executable):
    params = module.params
    args = [executable, "--json"] + common_arguments(params) + [params["package"]] + params["devices"]
    try:
        rc, out, err = run_tool(args)
    except OSError as e:
        module.fail_json(msg="cannot run %s: %s" % (executable, e), rc=-1, cmd=args, stderr="")
    events = events_of(out)
    package = package_of(events)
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
        device["attempts"] = attempts.get(address, 0)
        devices.append(device)
    devices = in_given_order(params, devices)
    result = dict(rc=rc, cmd=args, stderr=err, devices=devices,
                  failed_devices=[d["address"] for d in devices if d["outcome"] != 0])
    if package:
        result["package"] = package
    return result


def record_part(module):
    """What the controller's copy of the site's record lacks: the bytes after
    it when it is the record's beginning, else the whole record."""
    known, log = module.params["record_known"], module.params["log"]
    if known is None or log is None or not os.path.isfile(log):
        return None
    with open(log, "rb") as f:
        data = f.read()
    size = int(known.get("size") or 0)
    start = 0
    if 0 < size <= len(data) and hashlib.sha1(data[:size]).hexdigest() == known.get("sha1"):  # nosec
        start = size
    return {"from": start, "data": base64.b64encode(data[start:]).decode("ascii")}


def install(module):
    """The files the action plugin put on the host, moved into their places whole."""
    installed = []
    for item in module.params["install"] or []:
        dest = item["dest"]
        mode = int(item.get("mode", "0644"), 8)
        try:
            if os.path.isfile(dest) and module.sha1(dest) == module.sha1(item["path"]):
                # The host held these bytes already: nothing changes but a mode that differs.
                os.remove(item["path"])
                if os.stat(dest).st_mode & 0o7777 != mode:
                    os.chmod(dest, mode)
                    installed.append(dest)
                continue
            if not os.path.isdir(os.path.dirname(dest)):
                os.makedirs(os.path.dirname(dest))
            module.atomic_move(item["path"], dest)
            os.chmod(dest, mode)
        except (OSError, ValueError) as e:
            module.fail_json(msg="cannot put %s in place: %s" % (dest, e), rc=-1, cmd=[], stderr="")
        installed.append(dest)
    log = module.params["log"]
    if log is not None and not module.check_mode and not os.path.isdir(os.path.dirname(log) or "."):
        try:
            os.makedirs(os.path.dirname(log))
        except OSError as e:
            module.fail_json(msg="cannot make the folder of the record %s: %s" % (log, e), rc=-1, cmd=[], stderr="")
    return installed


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


def main():
    module = AnsibleModule(
        argument_spec=dict(
            package=dict(type="path", required=True),
            package_sha256=dict(type="str"),
            devices=dict(type="list", elements="str", default=[]),
            devices_file=dict(type="path"),
            parallel=dict(type="int"),
            stop_after=dict(type="int"),
            safeboot=dict(type="bool", default=False),
            reply_wait=dict(type="float"),
            connect_wait=dict(type="float"),
            trusted_keys=dict(type="path"),
            signature=dict(type="path"),
            log=dict(type="path"),
            force=dict(type="bool", default=False),
            executable=dict(type="path", default="tavo-update"),
            copy=dict(type="list", elements="dict", options=dict(src=dict(type="path", required=True),
                                                                 dest=dict(type="path", required=True),
                                                                 mode=dict(type="str", default="0644"))),
            controller_executable=dict(type="path", default="tavo-update"),
            record_copy=dict(type="path"),
            expect=dict(type="list", elements="dict"),
            install=dict(type="list", elements="dict"),
            record_known=dict(type="dict"),
        ),
        required_one_of=[("devices", "devices_file")],
        supports_check_mode=True,
    )
    params = module.params
    installed = install(module)
    if not module.check_mode:
        # The files of copy that the host lacks, or holds other bytes of: the action plugin sends them.
        needs = [e["dest"] for e in params["expect"] or []
                 if not os.path.isfile(e["dest"]) or module.sha1(e["dest"]) != e["checksum"]]
        if needs:
            module.exit_json(changed=len(installed) > 0, needs=needs, installed=installed)
    if not params["devices"] and not params["devices_file"]:
        module.fail_json(msg="no device: give devices or devices_file", rc=2)
    executable = params["executable"]
    if os.path.sep not in executable:
        found = module.get_bin_path(executable)
        if found is None:
            module.fail_json(msg="cannot run %s: it is not on the PATH of %s (the role pushes it there with "
                                 "loadwright_tavo_update_src, the Linux archive's tavo-update; or give its path "
                                 "as executable)" % (executable, os.uname()[1]), rc=-1)
        executable = found

    if module.check_mode:
        # The package on the host is checked where it is, unless it is another than the one to come.
        here = os.path.isfile(params["package"])
        if here and params["package_sha256"]:
            here = module.sha256(params["package"]) == params["package_sha256"].lower()
        if here:
            result = check_by_tool(module, executable)
        elif params["package_sha256"]:
            if params["devices_file"]:
                module.fail_json(msg="check mode without the package on the host takes devices, not devices_file",
                                 rc=2)
            result = check_by_record(module, executable)
        else:
            module.fail_json(msg="check mode: %s is not on the host; give package_sha256 to judge the devices by "
                                 "the record" % params["package"], rc=2, cmd=[], stderr="")
        result["written"] = sum(1 for d in result["devices"] if d["would_write"])
        result["already_written"] = sum(1 for d in result["devices"] if not d["would_write"])
        result["changed"] = result["written"] > 0
        if module._diff:
            result["diff"] = diff_of(result["devices"], result.get("package", {}))
        result["record"] = record_part(module)
        if result["rc"] != 0:
            module.fail_json(msg=tool_message(result["stderr"], result["rc"]), **result)
        module.exit_json(**result)

    result = write(module, executable)
    result["written"] = sum(1 for d in result["devices"] if d["outcome"] == 0 and not d["skipped"])
    result["already_written"] = sum(1 for d in result["devices"] if d["skipped"])
    result["installed"] = installed
    result["changed"] = result["written"] > 0 or len(installed) > 0
    result["record"] = record_part(module)
    if result["rc"] != 0:
        module.fail_json(msg=failure_message(result, result["rc"], result["stderr"]), **result)
    module.exit_json(**result)


if __name__ == "__main__":
    main()
