# -*- coding: utf-8 -*-

# Copyright: QM-TAVO Loadwright developers
# GNU General Public License v3.0+ (see LICENSE or https://www.gnu.org/licenses/gpl-3.0.txt)

"""The controller's side of loadwright.fleet.tavo_update. Every value that
reaches a command line or a file name is checked here first, by the tool's
own rules, before any file goes to the host or any device is connected to.
The files of O(copy) go to the host with the module's own run, each only
when the host lacks it, and the site's record comes back with it to the
controller's copy (O(record_copy)). The controller notes what it sent each
site beside that copy (SITE.log.sent, by the files' SHA-256), so that a site
costs one run of the module: the files not sent before go with it, and a
second run follows only when the host lost one after all. The controller
hashes the package itself: a site whose answer names another package fails.
In check mode nothing is written on the controller either, and a host
without a tool to run has its devices judged by the controller's own tool,
on a temporary copy of its record."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import base64
import hashlib
import json
import os
import pwd
import shutil
import subprocess
import tempfile

from ansible.errors import AnsibleActionFail, AnsibleConnectionFailure
from ansible.plugins.action import ActionBase
from ansible_collections.loadwright.fleet.plugins.module_utils.tavo_update import (
    arguments_refusal, check_diff, device_entries, events_of, package_of, path_refusal, site_name_refusal, tool_arguments,
    tool_message, tool_notes, user_name_refusal)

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
    command += ["--", package] + list(args.get("devices") or [])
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
    """Check mode on a host without a tool to run: what a run would do, by
    the controller's tool on the (temporary) copy of the site's record."""
    sha256 = args["package_sha256"].lower()
    command = [tool, "history", "--json", "--sha256=" + sha256] + (["--safeboot"] if args.get("safeboot") else [])
    command += ["--address=" + address for address in args.get("devices") or []]
    verdicts = {}
    if record is not None and os.path.isfile(record):
        rc, out, err = run_controller_tool(command + ["--", record])
        if rc != 0:
            raise AnsibleActionFail("the site's record, read on the controller: %s" % tool_message(err, rc))
        verdicts = dict((e["address"], e) for e in events_of(out))
        if tool_notes(err):
            outcome["warnings"] = outcome.get("warnings", []) + tool_notes(err)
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


def controller_user():
    """Who asks for the run: the controller's user (under sudo there, the
    user who ran sudo), or None when its name is none the record takes."""
    name = os.environ.get("SUDO_USER") if os.geteuid() == 0 else None
    if not name:
        try:
            name = pwd.getpwuid(os.geteuid()).pw_name
        except KeyError:
            return None
    return None if user_name_refusal(name) else name


def sha256_of(path):
    """A file's SHA-256, read by the controller itself: its content, never its name or time, says what it is."""
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def record_known(path):
    """What the controller's copy of a site's record holds: its size and SHA-1."""
    if not os.path.isfile(path):
        return dict(size=0, sha1="")
    with open(path, "rb") as f:
        data = f.read()
    return dict(size=len(data), sha1=hashlib.sha1(data).hexdigest())  # nosec - a checksum, not a signature


def umask():
    """The controller's umask, which its files follow."""
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def write_whole(path, data):
    """A file of the controller's, replaced whole, its mode as the umask gives a new file."""
    folder = os.path.dirname(path) or "."
    if not os.path.isdir(folder):
        os.makedirs(folder, exist_ok=True)
    descriptor, temporary = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", dir=folder)
    try:
        with os.fdopen(descriptor, "wb") as f:
            f.write(data)
        os.chmod(temporary, 0o666 & ~umask())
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


def record_with(path, known, record):
    """The site's record as the controller's copy and the bytes after it make
    it, or the whole record when the site's differs."""
    data = base64.b64decode(record.get("data", ""))
    if record.get("from", 0) > 0:
        if record["from"] != known["size"]:
            raise AnsibleActionFail("the site's record changed under the controller's copy of it")
        with open(path, "rb") as f:
            data = f.read() + data
    return data


def record_copy_refusal(record_copy, host):
    """The controller's copy of a site's record is named by the site (the
    role's SITE.log): a site's name that is no plain file name is refused,
    never made into one."""
    if record_copy is None:
        return ""
    if host and record_copy.endswith(host + ".log"):
        refusal = site_name_refusal(host)
        if refusal:
            return "%s: %s" % (refusal, record_copy)
    return path_refusal("record_copy", record_copy)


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
            source = self._find_needle("files", entry["src"])
            if not os.path.isfile(source):
                raise AnsibleActionFail("copy: %s is not a regular file on the controller" % entry["src"])
            files.append(dict(entry, src=source, checksum=sha256_of(source)))
        return files

    def run(self, tmp=None, task_vars=None):
        result = super(ActionModule, self).run(tmp, task_vars)
        del tmp  # tmp no longer has any effect
        args = dict(self._task.args)
        if args.get("devices") is not None:
            args["devices"] = device_entries(args["devices"])
        if args.get("requested_by") is None:
            # The record's "by whom": the one who asked, not the site's user (root under become).
            args["requested_by"] = controller_user()
        host = (task_vars or {}).get("inventory_hostname", "")
        refusal = arguments_refusal(args) or record_copy_refusal(args.get("record_copy"), host)
        if refusal:
            result.update(failed=True, changed=False, rc=2, cmd=[], msg=refusal)
            return result
        try:
            return self._run(result, args, task_vars)
        except AnsibleConnectionFailure as e:
            if not args.get("fail_unreachable"):
                raise
            # Failed, not left out of the play: rescue and max_fail_percentage count it.
            result.update(failed=True, unreachable=True, changed=False, rc=-1, cmd=[],
                          msg="%s could not be reached: %s" % (host, e))
            return result
        finally:
            self._remove_tmp_path(self._connection._shell.tmpdir)

    def _run(self, result, args, task_vars):
        tool = args.get("controller_executable") or "tavo-update"
        check = self._task.check_mode
        files = self._files(args.get("copy") or [])
        args["copy"] = [dict((k, v) for k, v in f.items() if k != "checksum") for f in files] or None
        data = {}
        # The package's digest, as the controller reads it: the one the site must name.
        ours = dict((f["dest"], f["checksum"]) for f in files).get(args.get("package"))
        if ours is not None:
            given = args.get("package_sha256")
            if given and given.lower() != ours:
                result.update(failed=True, changed=False, rc=2, cmd=[], msg="package_sha256 %s is not the SHA-256 "
                              "of the package on the controller (%s)" % (given.lower(), ours))
                return result
            args["package_sha256"] = ours
        if check and ours is not None:
            # Nothing goes to the host: the package to come is checked here.
            package, failure = controller_check(tool, files, args)
            if failure is not None:
                result.update(failure)
                return result
            data["package"] = package
        copy_of_record = args.pop("record_copy", None)
        sent_note = copy_of_record + ".sent" if copy_of_record else None
        sent = load_json(sent_note) if sent_note else {}
        if files:
            # Every file's SHA-256, for the module to compare with the host's; in a real run the
            # files not sent to this site before go with the first run, and a second run brings any
            # the host lacks after all.
            data["expect"] = [dict(dest=f["dest"], checksum=f["checksum"]) for f in files]
            if not check:
                data["install"] = self._send([f for f in files if sent.get(f["dest"]) != f["checksum"]])
        known = None
        if copy_of_record:
            known = record_known(copy_of_record)
            data["record_known"] = known
        args["plugin_data"] = data
        outcome = self._execute_module(module_name=MODULE, module_args=args, task_vars=task_vars)
        if outcome.get("needs"):
            data["install"] = self._send([f for f in files if f["dest"] in outcome["needs"]])
            outcome = self._execute_module(module_name=MODULE, module_args=args, task_vars=task_vars)
        if outcome.pop("verdict_on_controller", False):
            outcome = self._verdict_on_controller(tool, args, outcome, copy_of_record, known, data)
        else:
            record = outcome.pop("record", None)
            if copy_of_record and record is not None and not check:
                write_whole(copy_of_record, record_with(copy_of_record, known, record))
        theirs = (outcome.get("package") or {}).get("sha256")
        if ours is not None and theirs is not None and str(theirs).lower() != ours:
            outcome.update(failed=True, msg="the site answered that its package is sha256 %s, but the package sent "
                           "is sha256 %s (the controller's own digest): the site's answer is not taken"
                           % (theirs, ours))
        elif sent_note and files and not check and not outcome.get("needs") and "devices" in outcome:
            write_whole(sent_note, json.dumps(dict((f["dest"], f["checksum"]) for f in files)).encode())
        result.update(outcome)
        return result

    def _verdict_on_controller(self, tool, args, outcome, copy_of_record, known, data):
        """The devices judged by the controller's tool on the site's record as
        this run brought it: the copy itself after a real run, a temporary one
        in check mode (the controller's folders stay as they are)."""
        record = outcome.pop("record", None)
        folder = tempfile.mkdtemp(prefix="loadwright-check-")
        try:
            path = None
            if copy_of_record and record is not None:
                path = os.path.join(folder, os.path.basename(copy_of_record))
                with open(path, "wb") as f:
                    f.write(record_with(copy_of_record, known, record))
            elif copy_of_record and os.path.isfile(copy_of_record):
                path = os.path.join(folder, os.path.basename(copy_of_record))
                shutil.copyfile(copy_of_record, path)
            outcome = controller_verdict(tool, path, args, outcome)
        finally:
            shutil.rmtree(folder, ignore_errors=True)
        outcome["package"] = dict(data.get("package") or {}, sha256=args["package_sha256"].lower())
        files_diff = outcome.pop("files_diff", [])
        if self._task.diff:
            outcome["diff"] = check_diff(outcome["devices"], outcome["package"], files_diff)
        return outcome
