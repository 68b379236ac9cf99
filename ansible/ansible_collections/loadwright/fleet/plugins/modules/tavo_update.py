#!/usr/bin/python
# -*- coding: utf-8 -*-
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
    happened to each device, as the tool's C(done) events give it.
  - Each device is written as the Loadwright window writes it; C(tavo-update) checks the package (and, with
    I(trusted_keys), its signature) before it connects anywhere.
  - In check mode the module runs C(tavo-update --check), which checks everything up to the first connection
    and connects nowhere; it then reports C(changed) as a real run would (every device would be written).
  - The task fails when any device failed, when the package or its signature was refused, or when the tool
    could not run; C(msg) then gives the tool's own message.
  - An interrupt (SIGINT, SIGTERM or SIGHUP reaching the module) is passed on to C(tavo-update), which closes
    the sessions in flight and writes its report, as after Ctrl+C.
version_added: "1.0.0"
author:
  - QM-TAVO Loadwright developers
options:
  package:
    description: The package (C(.tvf)) to write, a path on the managed host.
    type: path
    required: true
  devices:
    description: The devices' IPv4 addresses.
    type: list
    elements: str
    default: []
  devices_file:
    description: A file on the managed host with more addresses, one a line (C(#) starts a comment).
    type: path
  parallel:
    description: How many devices are written at once (C(tavo-update -j)).
    type: int
  stop_after:
    description: Start no further device once this many have failed.
    type: int
  safeboot:
    description: Use the devices' backup commands (C(BACK UP)), as the window's Safeboot box.
    type: bool
    default: false
  reply_wait:
    description: The stall limit in seconds, the longest wait for a whole reply line or for a device to take
      any byte of a send.
    type: float
  trusted_keys:
    description: A PEM file of trusted public keys (ECDSA P-256) on the managed host. When given, the package
      must carry a signature by one of them.
    type: path
  signature:
    description: The package's signature file on the managed host (default the package's path with C(.sig)).
    type: path
  log:
    description: A file on the managed host that the tool appends its events to (the site's run record).
    type: path
  executable:
    description: The C(tavo-update) program to run.
    type: path
    default: tavo-update
notes:
  - Needs C(tavo-update) on the managed host; the role C(loadwright.fleet.rollout) can push it there.
  - Supports check mode.
"""

EXAMPLES = r"""
- name: Write the site's devices
  loadwright.fleet.tavo_update:
    package: /var/tmp/loadwright/update.tvf
    devices:
      - 192.0.2.10
      - 192.0.2.11
    trusted_keys: /etc/loadwright/makers.pem
    log: /var/log/loadwright/tavo-update.log
  register: written

- name: Say which devices failed
  ansible.builtin.debug:
    msg: "{{ written.failed_devices }}"
  when: written.failed_devices | length > 0
"""

RETURN = r"""
devices:
  description: One entry per device, as the tool's C(done) events give them.
  returned: when the tool ran
  type: list
  elements: dict
  contains:
    address:
      description: The device's IPv4 address.
      type: str
    outcome:
      description: The window's outcome number, 0 when written; -1 when nothing was sent.
      type: int
    message:
      description: The window's message for the outcome, or what an interrupt left.
      type: str
    components:
      description: Per component (TAVO, FPGA, VSTR) its C(name), its C(mark) and the C(bytes) the device took.
      type: list
      elements: dict
    seconds:
      description: How long the device's run took.
      type: float
  sample:
    - address: 192.0.2.10
      outcome: 0
      message: The update was completed.
      components: [{name: TAVO, mark: ok, bytes: 300000}, {name: FPGA, mark: ok, bytes: 200000},
                   {name: VSTR, mark: ok, bytes: 8}]
      seconds: 1.6
written:
  description: How many devices were written (in check mode, how many would be).
  returned: when the tool ran
  type: int
  sample: 2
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
"""

import json
import os
import signal
import subprocess

from ansible.module_utils.basic import AnsibleModule


def command_line(module):
    params = module.params
    args = [params["executable"], "--json"]
    if module.check_mode:
        args.append("--check")
    for option, flag in (("parallel", "-j"), ("stop_after", "--stop-after"), ("reply_wait", "--reply-wait"),
                         ("trusted_keys", "--trusted-keys"), ("signature", "--signature"), ("log", "--log"),
                         ("devices_file", "--devices")):
        if params[option] is not None:
            args += [flag, str(params[option])]
    if params["safeboot"]:
        args.append("--safeboot")
    args.append(params["package"])
    args += params["devices"]
    return args


def run_tool(args):
    """Runs the tool in a process group of its own, passing every interrupt
    this module gets on to it, and waits for its report."""
    child = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)

    def pass_on(number, frame):
        if child.poll() is None:
            child.send_signal(number)

    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, pass_on)
    out, err = child.communicate()
    return child.returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace")


def tool_message(err, rc):
    """The tool's own words: its lines on standard error without its name."""
    lines = [line[len("tavo-update: "):] if line.startswith("tavo-update: ") else line
             for line in err.splitlines() if line.strip()]
    return "; ".join(lines) if lines else "tavo-update exited %d" % rc


def main():
    module = AnsibleModule(
        argument_spec=dict(
            package=dict(type="path", required=True),
            devices=dict(type="list", elements="str", default=[]),
            devices_file=dict(type="path"),
            parallel=dict(type="int"),
            stop_after=dict(type="int"),
            safeboot=dict(type="bool", default=False),
            reply_wait=dict(type="float"),
            trusted_keys=dict(type="path"),
            signature=dict(type="path"),
            log=dict(type="path"),
            executable=dict(type="path", default="tavo-update"),
        ),
        supports_check_mode=True,
    )
    params = module.params
    if not params["devices"] and not params["devices_file"]:
        module.fail_json(msg="no device: give devices or devices_file", rc=2)
    executable = params["executable"]
    if os.path.sep not in executable:
        found = module.get_bin_path(executable)
        if found is None:
            module.fail_json(msg="cannot run %s: it is not on the PATH of %s" % (executable, os.uname()[1]), rc=-1)
        params["executable"] = found

    args = command_line(module)
    try:
        rc, out, err = run_tool(args)
    except OSError as e:
        module.fail_json(msg="cannot run %s: %s" % (params["executable"], e), rc=-1, cmd=args)

    events = []
    for line in out.splitlines():
        try:
            events.append(json.loads(line))
        except ValueError:
            pass
    package_events = [e for e in events if e.get("event") == "package"]
    done = [e for e in events if e.get("event") == "done"]
    devices = [dict((key, e.get(key)) for key in ("address", "outcome", "message", "components", "seconds"))
               for e in done]
    result = dict(rc=rc, cmd=args, devices=devices, stderr=err,
                  failed_devices=[e["address"] for e in done if e.get("outcome") != 0])
    if package_events:
        result["package"] = dict((key, package_events[0].get(key))
                                 for key in ("sha256", "version", "build_date", "signed_by"))
    if module.check_mode:
        # Every device would be written, as a real run would write it.
        result["written"] = package_events[0].get("devices", 0) if package_events and rc == 0 else 0
    else:
        result["written"] = sum(1 for e in done if e.get("outcome") == 0)
    result["changed"] = result["written"] > 0

    if rc != 0:
        if rc == 130:
            message = "interrupted: %d of %d devices written, the others reported as the tool left them" % (
                result["written"], len(devices))
        elif rc == 3 and result["failed_devices"]:
            message = "%d of %d devices failed: %s" % (len(result["failed_devices"]), len(devices),
                                                      ", ".join("%s (%s)" % (e["address"], e.get("message"))
                                                                for e in done if e.get("outcome") != 0))
        else:
            message = tool_message(err, rc)
        module.fail_json(msg=message, **result)
    module.exit_json(**result)


if __name__ == "__main__":
    main()
