# -*- coding: utf-8 -*-

# Copyright: QM-TAVO Loadwright developers
# GNU General Public License v3.0+ (see LICENSE or https://www.gnu.org/licenses/gpl-3.0.txt)

"""The controller's side of loadwright.fleet.tavo_update: the files of
O(copy) go to the host in the module's own run, each only when the host
lacks it (one look at the host's checksums first), so that a site costs two
runs of the module, whatever it is given."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import hashlib
import os

from ansible.errors import AnsibleActionFail
from ansible.plugins.action import ActionBase
from ansible.utils.hashing import checksum as local_checksum

MODULE = "loadwright.fleet.tavo_update"


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for part in iter(lambda: f.read(1 << 20), b""):
            digest.update(part)
    return digest.hexdigest()


class ActionModule(ActionBase):
    TRANSFERS_FILES = True

    def run(self, tmp=None, task_vars=None):
        result = super(ActionModule, self).run(tmp, task_vars)
        del tmp  # tmp no longer has any effect
        args = dict(self._task.args)
        copies = args.pop("copy", None) or []
        try:
            files = []
            for entry in copies:
                if not isinstance(entry, dict) or not entry.get("src") or not entry.get("dest"):
                    raise AnsibleActionFail("copy: each entry needs src (on the controller) and dest (on the host)")
                source = self._find_needle("files", entry["src"])
                if not os.path.isfile(source):
                    raise AnsibleActionFail("copy: %s is not a regular file on the controller" % entry["src"])
                files.append(dict(src=source, dest=entry["dest"], mode=str(entry.get("mode", "0644"))))
            if self._task.check_mode:
                # Nothing goes to the host; the package to come is named by its digest.
                for f in files:
                    if f["dest"] == args.get("package") and not args.get("package_sha256"):
                        args["package_sha256"] = sha256_of(f["src"])
            elif files:
                held = self._execute_module(module_name=MODULE, task_vars=task_vars,
                                            module_args=dict(args, report_checksums=[f["dest"] for f in files]))
                if held.get("failed"):
                    result.update(held)
                    return result
                checksums = held.get("checksums", {})
                install = []
                tmpdir = self._connection._shell.tmpdir
                for number, f in enumerate(files):
                    if checksums.get(f["dest"]) == local_checksum(f["src"]):
                        continue
                    remote = self._connection._shell.join_path(tmpdir, "copy%d" % number)
                    self._transfer_file(f["src"], remote)
                    self._fixup_perms2((tmpdir, remote))
                    install.append(dict(path=remote, dest=f["dest"], mode=f["mode"]))
                if install:
                    args["install"] = install
            result.update(self._execute_module(module_name=MODULE, module_args=args, task_vars=task_vars))
        finally:
            self._remove_tmp_path(self._connection._shell.tmpdir)
        return result
