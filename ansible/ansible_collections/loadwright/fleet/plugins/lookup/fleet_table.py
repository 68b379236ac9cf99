# -*- coding: utf-8 -*-

# Copyright: QM-TAVO Loadwright developers
# GNU General Public License v3.0+ (see LICENSE or https://www.gnu.org/licenses/gpl-3.0.txt)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
name: fleet_table
author:
  - QM-TAVO Loadwright developers (@loadwright)
version_added: "1.0.0"
short_description: The fleet's table, a line a device of every site, from the controller's copies of the records
description:
  - Reads the controller's copies of the sites' run records (I(records_dir)/SITE.log) with the controller's
    C(tavo-update history) in one run and returns one line a device of every site given, in the sites' order
    and each site's devices in the order the inventory gives them (C(loadwright_devices), a list or one string of
    addresses separated by commas), saying what the device holds by its site's record, as the tool decides it.
  - Every site is listed, also one never reached or without a record on the controller yet ("nothing known").
    A device holds "this package" or "another package" only by the package's SHA-256, which the controller
    reads from I(package) itself; without it the line says the package is not known here.
  - Texts that come from a record (versions, messages) have their control characters (C0, DEL and C1) written
    as C(\\xNN).
options:
  _terms:
    description: Not used.
    required: false
  sites:
    description: The sites (inventory names), in the order the table lists them.
    type: list
    elements: str
    required: true
  records_dir:
    description: The folder of the controller's copies of the sites' records.
    type: path
    required: true
  tool:
    description: The controller's C(tavo-update).
    type: path
    default: tavo-update
  package:
    description: The package of the rollout on the controller, hashed here; empty when none.
    type: str
    default: ""
  safeboot:
    description: Whether the rollout writes with the backup commands.
    type: bool
    default: false
  output:
    description: Where the tool also writes the table as JSON lines (C(fleet.json)), replaced whole; empty for nowhere.
    type: str
    default: ""
  check_mode:
    description: Whether this is a dry run; the devices a run would write are then said so, from each site's result.
    type: bool
    default: false
"""

EXAMPLES = r"""
- name: The fleet's table, by site
  ansible.builtin.debug:
    msg: "{{ query('loadwright.fleet.fleet_table', sites=ansible_play_hosts_all, records_dir=playbook_dir ~ '/records',
                   package=loadwright_package) }}"
  run_once: true
"""

RETURN = r"""
_raw:
  description: One line a device, C(SITE ADDRESS STATE).
  type: list
  elements: str
"""

import hashlib
import json
import os
import subprocess

from ansible.errors import AnsibleLookupError
from ansible.plugins.lookup import LookupBase
from ansible_collections.loadwright.fleet.plugins.module_utils.tavo_update import (
    device_entries, for_terminal, site_name_refusal, tool_message)


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def state_of(row, sha256):
    """A device's state by its record, in the table's words."""
    if not row or row.get("state") == "never written":
        return "never written"
    holds = row.get("holds") or {}
    version = for_terminal(holds.get("version") or "no version")
    if row.get("state") == "written":
        if not holds.get("sha256"):
            return "written, its package unknown"
        if not sha256:
            return "written: %s (%s); the rollout's package is not known here" % (version, holds["sha256"][:16])
        if holds["sha256"] != sha256:
            return "holds another package, %s (%s)" % (version, holds["sha256"][:16])
        if row.get("would_write"):
            return "holds this package, %s, written with other commands" % version
        return "holds this package, %s" % version
    last = row.get("last_attempt") or {}
    return "%s last: %s%s" % (row.get("state"), for_terminal(last.get("message") or "no end in the record"),
                              "; may hold a partial image" if row.get("may_hold_partial") else "")


class LookupModule(LookupBase):

    def run(self, terms, variables=None, **kwargs):
        self.set_options(var_options=variables, direct=kwargs)
        variables = variables or {}
        hostvars = variables.get("hostvars") or {}
        sites = [str(site) for site in self.get_option("sites") or []]
        folder = self.get_option("records_dir")
        records = {}
        for site in sites:
            path = os.path.join(folder, site + ".log")
            if not site_name_refusal(site) and os.path.isfile(path):
                records[path] = site
        package = self.get_option("package")
        sha256 = sha256_of(package) if package and os.path.isfile(package) else ""
        rows = {}
        if records:
            command = [self.get_option("tool"), "history", "--json"]
            command += ["--sha256=" + sha256] if sha256 else []
            command += ["--safeboot"] if self.get_option("safeboot") else []
            command += ["--output=" + self.get_option("output")] if self.get_option("output") else []
            try:
                run = subprocess.run(command + ["--"] + sorted(records), stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, check=False)
            except OSError as e:
                raise AnsibleLookupError("the fleet's table: cannot run %s: %s" % (command[0], e))
            err = run.stderr.decode("utf-8", "replace")
            if run.returncode != 0:
                raise AnsibleLookupError("the fleet's table: %s" % tool_message(err, run.returncode))
            for line in run.stdout.decode("utf-8", "replace").splitlines():
                try:
                    row = json.loads(line)
                except ValueError:
                    continue
                if isinstance(row, dict) and row.get("record") in records:
                    rows[(records[row["record"]], row.get("address"))] = row
        lines = []
        for site in sites:
            facts = hostvars.get(site) or {}
            result = facts.get("loadwright_result") or {}
            would = dict((d.get("address"), d.get("would_write")) for d in result.get("devices") or [])
            for address in device_entries(facts.get("loadwright_devices")) or []:
                key = (site, address)
                if site_name_refusal(site) or not os.path.isfile(os.path.join(folder, site + ".log")):
                    state = "nothing known: no record of the site on the controller"
                else:
                    state = state_of(rows.get(key), sha256)
                if self.get_option("check_mode") and would.get(address):
                    state += "; a run would write it"
                if result.get("unreachable"):
                    state += "; the site could not be reached"
                lines.append("%-16s %-16s %s" % (for_terminal(site), for_terminal(address), state))
        return lines
