# -*- coding: utf-8 -*-

# Copyright: QM-TAVO Loadwright developers
# GNU General Public License v3.0+ (see LICENSE or https://www.gnu.org/licenses/gpl-3.0.txt)

"""What the module and its action plugin share about tavo-update: which
module option is which of the tool's options (to build its command line,
and to say its refusals in the module's words), and how its JSON events
are read."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json

# Module option -> the tool's option, with whether it takes a value.
# The tool checks every value itself; its refusals name these options, which
# tool_message renames to the module's.
OPTIONS = (
    ("parallel", "--parallel", True),
    ("stop_after", "--stop-after", True),
    ("reply_wait", "--reply-wait", True),
    ("connect_wait", "--connect-wait", True),
    ("lock_wait", "--lock-wait", True),
    ("trusted_keys", "--trusted-keys", True),
    ("signature", "--signature", True),
    ("log", "--log", True),
    ("devices_file", "--devices", True),
    ("safeboot", "--safeboot", False),
)

# The package event's fields that the module returns.
PACKAGE_FIELDS = ("sha256", "version", "build_date", "signed_by")


def tool_arguments(params, names=None):
    """The tool's options for the module's parameters (those of `names`
    only, when given): a value option when its parameter is set, a flag when
    true."""
    args = []
    for name, option, takes_value in OPTIONS:
        if names is not None and name not in names:
            continue
        value = params.get(name)
        if takes_value and value is not None:
            args += [option, str(value)]
        elif not takes_value and value:
            args.append(option)
    return args


def tool_message(err, rc):
    """The tool's own words: its lines on standard error without its name,
    its options named as the module names them."""
    lines = []
    for line in err.splitlines():
        if not line.strip() or line.startswith("Run with --help"):
            continue
        if line.startswith("tavo-update: "):
            line = line[len("tavo-update: "):]
        for name, option, dummy in OPTIONS:
            line = line.replace(option, name)
        lines.append(line)
    return "; ".join(lines) if lines else "tavo-update exited %d" % rc


def events_of(out):
    """The JSON events of the tool's standard output (lines that are none are passed over)."""
    events = []
    for line in out.splitlines():
        try:
            event = json.loads(line)
        except ValueError:
            continue
        if isinstance(event, dict):
            events.append(event)
    return events


def package_of(events):
    """What the package event says of the package, or None when there is none."""
    for event in events:
        if event.get("event") == "package":
            return dict((key, event.get(key)) for key in PACKAGE_FIELDS)
    return None


def package_text(version, sha256):
    """A package as the diff names it: its version and digest."""
    return "%s (%s)" % (version, sha256) if version else "sha256 %s" % sha256


def held_text(holds):
    """What a device holds by the record, as the diff says it."""
    if holds and holds.get("sha256"):
        return package_text(holds.get("version"), holds["sha256"])
    return "nothing known"


def diff_of(before, after, files):
    """Per device (address, text) what it holds by the record before and
    after; per file (dest, checksum before or None, checksum after)."""
    lines_before = ["%s: %s" % (address, held) for address, held in before]
    lines_after = ["%s: %s" % (address, held) for address, held in after]
    for dest, old, new in files:
        lines_before.append("file %s: %s" % (dest, old or "absent"))
        lines_after.append("file %s: %s" % (dest, new))
    return dict(before="\n".join(lines_before) + "\n", after="\n".join(lines_after) + "\n")


def check_diff(devices, package, files):
    """Check mode's diff: each device as the record has it, and as a run would leave it."""
    coming = package_text(package.get("version"), package.get("sha256"))
    before = [(d["address"], held_text(d.get("holds"))) for d in devices]
    after = [(d["address"], coming if d["would_write"] else held_text(d.get("holds"))) for d in devices]
    return diff_of(before, after, files)
