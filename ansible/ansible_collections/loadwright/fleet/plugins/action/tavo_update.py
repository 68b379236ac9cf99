# -*- coding: utf-8 -*-

# Copyright: QM-TAVO Loadwright developers
# GNU General Public License v3.0+ (see LICENSE or https://www.gnu.org/licenses/gpl-3.0.txt)

"""The controller's side of loadwright.fleet.tavo_update: the files of
O(copy) go to the host with the module's own run, each only when the host
lacks it, and the site's record comes back with it to the controller's copy
(O(record_copy)). The controller notes what it sent each site beside that
copy (SITE.log.sent), so that a site costs one run of the module: the files
not sent before go with it, and a second run follows only when the host lost
one after all."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import base64
import hashlib
import json
import os
import subprocess
import tempfile

from ansible.errors import AnsibleActionFail
from ansible.plugins.action import ActionBase
from ansible.utils.hashing import checksum as local_checksum
from ansible_collections.loadwright.fleet.plugins.module_utils.tavo_update import (
    events_of, package_of, tool_arguments, tool_message)

MODULE = "loadwright.fleet.tavo_update"


def controller_check(tool, files, args):
    """The package checked on the controller before it is on the host (check
    mode): tavo-update --check, with the signature and trusted keys as the
    host would have them. The package's event, or a failure with the tool's words."""
    controller = dict((f["dest"], f["src"]) for f in files)
    package = controller.get(args.get("package"))
    if package is None:
        return None, None
    # The host's files named by their copies on the controller.
    keys = controller.get(args.get("trusted_keys"))
    signature = controller.get(args.get("signature") or args.get("package") + ".sig")
    here = dict(args, trusted_keys=keys, signature=signature if keys is not None else None)
    command = [tool, "--json", "--check"] + tool_arguments(here, ("trusted_keys", "signature", "safeboot"))
    command += [package] + list(args.get("devices") or [])
    try:
        run = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    except OSError as e:
        return None, dict(failed=True, rc=-1, cmd=command, msg="cannot check the package on the controller with %s: %s "
                          "(give the controller's tavo-update as controller_executable)" % (tool, e))
    if run.returncode != 0:
        return None, dict(failed=True, rc=run.returncode, cmd=command, msg="the package, checked on the controller: %s"
                          % tool_message(run.stderr.decode("utf-8", "replace"), run.returncode))
    return package_of(events_of(run.stdout.decode("utf-8", "replace"))) or {}, None


# The controller's checksums of the files it sends, kept while the play runs:
# one look at each file, however many sites it goes to.
CHECKSUMS = {}


def checksum_of(path):
    stat = os.stat(path)
    key = (path, stat.st_size, stat.st_mtime_ns)
    if key not in CHECKSUMS:
        CHECKSUMS[key] = local_checksum(path)
    return CHECKSUMS[key]


def record_known(path):
    """What the controller's copy of a site's record holds: its size and SHA-1."""
    if not os.path.isfile(path):
        return dict(size=0, sha1="")
    with open(path, "rb") as f:
        data = f.read()
    return dict(size=len(data), sha1=hashlib.sha1(data).hexdigest())  # nosec - a checksum, not a signature


def write_whole(path, data):
    """A file of the controller's, replaced whole."""
    folder = os.path.dirname(path) or "."
    if not os.path.isdir(folder):
        os.makedirs(folder)
    descriptor, temporary = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", dir=folder)
    try:
        with os.fdopen(descriptor, "wb") as f:
            f.write(data)
        os.chmod(temporary, 0o644)
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


def load_sent(path):
    """What was sent to the site before, by the controller's own note of it."""
    try:
        with open(path) as f:
            sent = json.load(f)
        return sent if isinstance(sent, dict) else {}
    except (OSError, ValueError):
        return {}


def keep_record(path, known, record):
    """The controller's copy of the site's record, replaced whole: the old
    copy and the bytes after it, or the whole record when the site's differs."""
    data = base64.b64decode(record.get("data", ""))
    if record.get("from", 0) > 0:
        if record["from"] != known["size"]:
            raise AnsibleActionFail("the site's record changed under the controller's copy of it")
        with open(path, "rb") as f:
            data = f.read() + data
    write_whole(path, data)


class ActionModule(ActionBase):
    TRANSFERS_FILES = True

    def _send(self, files):
        """The files to the host's temporary folder: what the module moves into place."""
        install = []
        tmpdir = self._connection._shell.tmpdir
        for f in files:
            remote = self._connection._shell.join_path(tmpdir, "copy%d" % len(install))
            self._transfer_file(f["src"], remote)
            self._fixup_perms2((tmpdir, remote))
            install.append(dict(path=remote, dest=f["dest"], mode=f["mode"]))
        return install

    def run(self, tmp=None, task_vars=None):
        result = super(ActionModule, self).run(tmp, task_vars)
        del tmp  # tmp no longer has any effect
        args = dict(self._task.args)
        copies = args.pop("copy", None) or []
        tool = args.pop("controller_executable", None) or "tavo-update"
        try:
            files = []
            for entry in copies:
                if not isinstance(entry, dict) or not entry.get("src") or not entry.get("dest"):
                    raise AnsibleActionFail("copy: each entry needs src (on the controller) and dest (on the host)")
                source = self._find_needle("files", entry["src"])
                if not os.path.isfile(source):
                    raise AnsibleActionFail("copy: %s is not a regular file on the controller" % entry["src"])
                files.append(dict(src=source, dest=entry["dest"], mode=str(entry.get("mode", "0644"))))
            if self._task.check_mode and files:
                # Nothing goes to the host: the package to come is checked here and named by its digest.
                package, failure = controller_check(tool, files, args)
                if failure is not None:
                    result.update(failure)
                    return result
                if package and not args.get("package_sha256"):
                    args["package_sha256"] = package.get("sha256")
            copy_of_record = args.pop("record_copy", None)
            sent_note = copy_of_record + ".sent" if copy_of_record else None
            sent = load_sent(sent_note) if sent_note else {}
            if files and not self._task.check_mode:
                # The files not sent to this site before go with the first run; the module checks them
                # all, and names any the host lacks after all (a second run then brings those).
                args["expect"] = [dict(dest=f["dest"], checksum=checksum_of(f["src"])) for f in files]
                args["install"] = self._send([f for f in files if sent.get(f["dest"]) != checksum_of(f["src"])])
            if copy_of_record:
                known = record_known(copy_of_record)
                args["record_known"] = known
            outcome = self._execute_module(module_name=MODULE, module_args=args, task_vars=task_vars)
            if outcome.get("needs"):
                args["install"] = self._send([f for f in files if f["dest"] in outcome["needs"]])
                outcome = self._execute_module(module_name=MODULE, module_args=args, task_vars=task_vars)
            record = outcome.pop("record", None)
            if copy_of_record and record is not None:
                keep_record(copy_of_record, known, record)
            if sent_note and files and not self._task.check_mode and not outcome.get("needs") \
                    and "devices" in outcome:
                write_whole(sent_note, json.dumps(dict((f["dest"], checksum_of(f["src"])) for f in files)).encode())
            result.update(outcome)
        finally:
            self._remove_tmp_path(self._connection._shell.tmpdir)
        return result
