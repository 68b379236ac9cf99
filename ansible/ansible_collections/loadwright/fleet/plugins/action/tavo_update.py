# -*- coding: utf-8 -*-

# Copyright: QM-TAVO Loadwright developers
# GNU General Public License v3.0+ (see LICENSE or https://www.gnu.org/licenses/gpl-3.0.txt)

"""The controller's side of loadwright.fleet.tavo_update: the files of
O(copy) go to the host with the module's own run, each only when the host
lacks it, and the site's record comes back with it to the controller's copy
(O(record_copy)). The controller notes what it sent each site beside that
copy (SITE.log.sent), so that a site costs one run of the module: the files
not sent before go with it, and a second run follows only when the host lost
one after all. In check mode, a host without the tool yet has its devices
judged by the controller's own tool, on its copy of the record."""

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
    check_diff, events_of, package_of, tool_arguments, tool_message)

MODULE = "loadwright.fleet.tavo_update"
# Files up to this size go within the module's arguments, with its one run:
# a site costs one connection. Larger ones (a package of a real image) go
# by the connection's own transfer.
INLINE_BYTES = 4 << 20


def run_controller_tool(command):
    """The controller's tavo-update: (rc, standard output, standard error)."""
    run = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    return run.returncode, run.stdout.decode("utf-8", "replace"), run.stderr.decode("utf-8", "replace")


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
        rc, out, err = run_controller_tool(command)
    except OSError as e:
        return None, dict(failed=True, rc=-1, cmd=command, msg="cannot check the package on the controller with %s: %s "
                          "(give the controller's tavo-update as controller_executable)" % (tool, e))
    if rc != 0:
        return None, dict(failed=True, rc=rc, cmd=command,
                          msg="the package, checked on the controller: %s" % tool_message(err, rc))
    return package_of(events_of(out)) or {}, None


def controller_verdict(tool, record, args, outcome):
    """Check mode on a host without the tool yet: what a run would do, by the
    controller's tool on its copy of the site's record."""
    sha256 = args["package_sha256"].lower()
    command = [tool, "history", "--json", "--sha256", sha256] + (["--safeboot"] if args.get("safeboot") else [])
    for address in args.get("devices") or []:
        command += ["--address", address]
    verdicts = {}
    if os.path.isfile(record):
        rc, out, err = run_controller_tool(command + [record])
        if rc != 0:
            raise AnsibleActionFail("the site's record, read on the controller: %s" % tool_message(err, rc))
        verdicts = dict((e["address"], e) for e in events_of(out))
    devices = []
    for address in args.get("devices") or []:
        verdict = verdicts.get(address, {})
        would = bool(args.get("force")) or verdict.get("would_write", True)
        devices.append(dict(address=address, outcome=0, message="would write" if would else verdict["verdict"],
                            would_write=would, skipped=not would, holds=verdict.get("holds")))
    written = sum(1 for d in devices if d["would_write"])
    outcome.update(devices=devices, written=written, already_written=len(devices) - written, failed_devices=[],
                   cmd=command, changed=written > 0 or outcome.get("changed", False))
    return outcome


def checksum_of(path, cache):
    """The file's SHA-1, looked at once for all sites: a cache beside the
    records, shared by every forked worker, keyed by the file's name, size and time."""
    stat = os.stat(path)
    key = "%s %d %d" % (path, stat.st_size, stat.st_mtime_ns)
    known = load_json(cache) if cache else {}
    if key not in known:
        known[key] = local_checksum(path)
        if cache:
            write_whole(cache, json.dumps(known).encode())
    return known[key]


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
        os.makedirs(folder, exist_ok=True)
    descriptor, temporary = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", dir=folder)
    try:
        with os.fdopen(descriptor, "wb") as f:
            f.write(data)
        os.chmod(temporary, 0o644)
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


def load_json(path):
    """A note of the controller's, or {} when there is none (or it is damaged)."""
    try:
        with open(path) as f:
            value = json.load(f)
        return value if isinstance(value, dict) else {}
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
    # A temporary folder on the host only when a file is too large to go within
    # the module's arguments (_send makes it): none made for every run.
    TRANSFERS_FILES = False

    def _send(self, files):
        """The files for the host: small ones within the module's own
        arguments (no transfer of their own), larger ones to a temporary
        folder of the host's (made only then), their permissions fixed once.
        What the module moves into place."""
        install, remote = [], []
        tmpdir = None
        for f in files:
            if os.path.getsize(f["src"]) <= INLINE_BYTES:
                with open(f["src"], "rb") as source:
                    install.append(dict(dest=f["dest"], data=base64.b64encode(source.read()).decode("ascii")))
                continue
            if tmpdir is None:
                tmpdir = self._make_tmp_path()
            path = self._connection._shell.join_path(tmpdir, "copy%d" % len(install))
            self._transfer_file(f["src"], path)
            remote.append(path)
            install.append(dict(path=path, dest=f["dest"]))
        if tmpdir is not None:
            self._fixup_perms2([tmpdir] + remote)
        return install

    def _files(self, copies):
        files = []
        for entry in copies:
            if not isinstance(entry, dict) or not entry.get("src") or not entry.get("dest"):
                raise AnsibleActionFail("copy: each entry needs src (on the controller) and dest (on the host)")
            source = self._find_needle("files", entry["src"])
            if not os.path.isfile(source):
                raise AnsibleActionFail("copy: %s is not a regular file on the controller" % entry["src"])
            files.append(dict(entry, src=source))
        return files

    def run(self, tmp=None, task_vars=None):
        result = super(ActionModule, self).run(tmp, task_vars)
        del tmp  # tmp no longer has any effect
        args = dict(self._task.args)
        tool = args.get("controller_executable") or "tavo-update"
        try:
            files = self._files(args.get("copy") or [])
            args["copy"] = [dict(f) for f in files] or None
            data = {}
            if self._task.check_mode and files:
                # Nothing goes to the host: the package to come is checked here and named by its digest.
                package, failure = controller_check(tool, files, args)
                if failure is not None:
                    result.update(failure)
                    return result
                if package and not args.get("package_sha256"):
                    args["package_sha256"] = package.get("sha256")
                data["package"] = package
            copy_of_record = args.pop("record_copy", None)
            sent_note = copy_of_record + ".sent" if copy_of_record else None
            cache = os.path.join(os.path.dirname(copy_of_record) or ".", ".checksums.json") if copy_of_record else None
            sent = load_json(sent_note) if sent_note else {}
            if files:
                # Every file's checksum, for the module to compare with the host's; in a real run the
                # files not sent to this site before go with the first run, and a second run brings any
                # the host lacks after all.
                data["expect"] = [dict(dest=f["dest"], checksum=checksum_of(f["src"], cache)) for f in files]
                if not self._task.check_mode:
                    data["install"] = self._send(
                        [f for f in files if sent.get(f["dest"]) != checksum_of(f["src"], cache)])
            if copy_of_record:
                known = record_known(copy_of_record)
                data["record_known"] = known
            args["plugin_data"] = data
            outcome = self._execute_module(module_name=MODULE, module_args=args, task_vars=task_vars)
            if outcome.get("needs"):
                data["install"] = self._send([f for f in files if f["dest"] in outcome["needs"]])
                outcome = self._execute_module(module_name=MODULE, module_args=args, task_vars=task_vars)
            record = outcome.pop("record", None)
            if copy_of_record and record is not None:
                keep_record(copy_of_record, known, record)
            if outcome.pop("verdict_on_controller", False):
                outcome = controller_verdict(tool, copy_of_record, args, outcome)
                outcome["package"] = dict(data.get("package") or {}, sha256=args["package_sha256"].lower())
                files_diff = outcome.pop("files_diff", [])
                if self._task.diff:
                    outcome["diff"] = check_diff(outcome["devices"], outcome["package"], files_diff)
            if sent_note and files and not self._task.check_mode and not outcome.get("needs") \
                    and "devices" in outcome:
                write_whole(sent_note, json.dumps(dict((f["dest"], checksum_of(f["src"], cache)) for f in files)).encode())
            result.update(outcome)
        finally:
            self._remove_tmp_path(self._connection._shell.tmpdir)
        return result
