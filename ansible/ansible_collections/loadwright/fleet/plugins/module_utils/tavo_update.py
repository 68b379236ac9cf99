# -*- coding: utf-8 -*-

# Copyright: QM-TAVO Loadwright developers
# GNU General Public License v3.0+ (see LICENSE or https://www.gnu.org/licenses/gpl-3.0.txt)

"""What the module and its action plugin share about tavo-update: which
module option is which of the tool's options (to build its command line,
and to say its refusals in the module's words), the rules by which values
from the inventory are taken before they reach a command line or a file
name, and how its JSON events are read."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import re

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
    ("metrics", "--metrics", True),
    ("requested_by", "--requested-by", True),
    ("safeboot", "--safeboot", False),
)

# The module's options that name a file on the host, given to the tool.
PATHS = ("package", "signature", "trusted_keys", "devices_file", "log", "metrics")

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
            # One word: a value is never read as an option of its own.
            args.append("%s=%s" % (option, value))
        elif not takes_value and value:
            args.append(option)
    if names is None or "metrics_labels" in names:
        for label, value in sorted((params.get("metrics_labels") or {}).items()):
            args.append("--metrics-label=%s=%s" % (label, value))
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
        line = line.replace("--metrics-label", "metrics_labels")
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


def tool_notes(err):
    """The tool's lines on standard error (its notes and warnings, such as
    record lines it skipped as damaged), each in the module's words."""
    return [tool_message(line, 0) for line in err.splitlines()
            if line.startswith("tavo-update: ") or line.startswith("tavo-update history: ")]


# Values from the inventory, taken as the tool takes them: checked on the
# controller before any file goes to a host or any device is connected to,
# so that no value can become an option, a path or a command.

QUOTED_LENGTH = 64


def utf8_length(data, i):
    """The length of the well-formed UTF-8 sequence at data[i], or 0."""
    lead = data[i]
    if lead < 0x80:
        return 1
    low, high = 0x80, 0xBF
    if 0xC2 <= lead <= 0xDF:
        length = 2
    elif 0xE0 <= lead <= 0xEF:
        length = 3
        low, high = (0xA0 if lead == 0xE0 else 0x80), (0x9F if lead == 0xED else 0xBF)
    elif 0xF0 <= lead <= 0xF4:
        length = 4
        low, high = (0x90 if lead == 0xF0 else 0x80), (0x8F if lead == 0xF4 else 0xBF)
    else:
        return 0
    if len(data) - i < length or not low <= data[i + 1] <= high:
        return 0
    if any(data[k] & 0xC0 != 0x80 for k in range(i + 2, i + length)):
        return 0
    return length


def quoted(text):
    """A text from outside as the tool shows it in a message: printable ASCII
    and UTF-8 past it as they are, but for C1 controls; a backslash doubled;
    every other byte as \\xNN; cut after 64 bytes with the whole count said."""
    data = bytearray(text.encode("utf-8", "surrogateescape"))
    out = bytearray()
    i = 0
    while i < len(data):
        if i >= QUOTED_LENGTH:
            out += b"... (%d bytes)" % len(data)
            break
        c = data[i]
        length = utf8_length(data, i) if c >= 0x80 else 0
        if c == 0x5C:
            out += b"\\\\"
        elif length > 1:
            if c == 0xC2 and data[i + 1] < 0xA0:
                out += b"\\x%02x\\x%02x" % (c, data[i + 1])  # a C1 control
            else:
                out += data[i:i + length]
            i += length - 1
        elif 0x20 <= c < 0x7F or c >= 0xA0:
            out.append(c)
        else:
            out += b"\\x%02x" % c
        i += 1
    return out.decode("utf-8", "replace")


def address_fault(text):
    """What is wrong with `text` as a device's IPv4 address, in the tool's
    words: four decimal parts, each 0 to 255, written one way (no leading
    zero), not the address of no host or of every host. "" when it is one."""
    at, fault, parts = 0, "", []
    for part in range(4):
        if part > 0:
            if at >= len(text) or text[at] != ".":
                return "not an IPv4 address: " + quoted(text)
            at += 1
        first, value = at, 0
        while at < len(text) and "0" <= text[at] <= "9" and at - first < 4:
            value = value * 10 + ord(text[at]) - ord("0")
            at += 1
        digits = at - first
        if digits == 0 or digits > 3:
            return "not an IPv4 address: " + quoted(text)
        if not fault and digits > 1 and text[first] == "0":
            fault = "a part with a leading zero is ambiguous"
        if not fault and value > 255:
            fault = "a part above 255"
        parts.append(value)
    if at != len(text):
        return "not an IPv4 address: " + quoted(text)
    if fault:
        return quoted(text) + ": " + fault
    if parts in ([0, 0, 0, 0], [255, 255, 255, 255]):
        return quoted(text) + ": not a device's address"
    return ""


def device_entries(value):
    """The devices as a play gives them: a list, or one string of one address
    or several separated by commas (as --limit takes hosts). None stays None."""
    if value is None:
        return None
    if isinstance(value, (list, tuple)):
        return [entry if isinstance(entry, str) else str(entry) for entry in value]
    return [entry.strip() for entry in str(value).split(",")]


def devices_refusal(entries, name="devices"):
    """The first entry the tool would refuse, said with its position
    (devices[1]: not an IPv4 address: --junit=x), or ""."""
    seen = set()
    for i, entry in enumerate(entries or []):
        fault = address_fault(entry)
        if not fault and entry in seen:
            fault = "%s is given twice" % entry
        if fault:
            return "%s[%d]: %s" % (name, i, fault)
        seen.add(entry)
    return ""


def path_refusal(name, value):
    """Why a file name given for `name` is refused, or "": never empty, never
    read as an option (no leading "-": give ./-x), never holding a NUL."""
    if value is None:
        return ""
    text = value if isinstance(value, str) else str(value)
    if not text:
        return "%s: an empty file name" % name
    if text.startswith("-"):
        return "%s: %s: a file name may not start with \"-\" (give ./%s)" % (name, quoted(text), quoted(text))
    if "\x00" in text:
        return "%s: a file name with a NUL: %s" % (name, quoted(text))
    return ""


LABEL_NAME = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")


def labels_refusal(labels):
    """Why metric labels are refused, or "": each NAME=VALUE, NAME a
    Prometheus label name (letters, digits and _, not first a digit, not
    __...) and none of the tool's own (state, metrics_file)."""
    if labels is None:
        return ""
    if not isinstance(labels, dict):
        return "metrics_labels: a mapping of label names to values, not %s" % quoted(str(labels))
    for label, value in sorted(labels.items(), key=lambda item: str(item[0])):
        label = str(label)
        if not LABEL_NAME.match(label) or label.startswith("__"):
            return ("metrics_labels: a label name is letters, digits and _ (not first a digit, not __...): %s"
                    % quoted(label))
        if label in ("state", "metrics_file"):
            return "metrics_labels: %s is a label of tavo-update's own" % label
        if "\x00" in str(value):
            return "metrics_labels: the value of %s holds a NUL" % label
    return ""


SHA256 = re.compile(r"^[0-9A-Fa-f]{64}$")


def sha256_refusal(value):
    if value is None or SHA256.match(str(value)):
        return ""
    return "package_sha256: the package's SHA-256 is 64 hexadecimal digits: %s" % quoted(str(value))


USER_NAME_BYTES = 256


def user_name_refusal(name):
    """Why a name is no asking user's for the record, or "": 1 to 256 bytes
    of UTF-8, no control character (C0, DEL or C1), as the tool takes it."""
    if name is None:
        return ""
    text = str(name)
    if not 0 < len(text.encode("utf-8", "surrogateescape")) <= USER_NAME_BYTES:
        return "requested_by: a name of 1 to %d bytes: %s" % (USER_NAME_BYTES, quoted(text))
    if any(0xD800 <= ord(c) <= 0xDFFF for c in text):
        return "requested_by: not UTF-8: %s" % quoted(text)
    if any(ord(c) < 0x20 or 0x7F <= ord(c) < 0xA0 for c in text):
        return "requested_by: a control character in a name: %s" % quoted(text)
    return ""


def site_name_refusal(name):
    """Why a site's name cannot name its files on the controller (SITE.log),
    or "": a name with "/", a control character, or "." or ".." alone."""
    if name in ("", ".", "..") or "/" in name or any(ord(c) < 0x20 or 0x7F <= ord(c) < 0xA0 for c in name):
        return ("the site's name %s cannot name its record on the controller (SITE.log): a name with \"/\", a "
                "control character, or . or .. alone is refused" % quoted(name))
    return ""


def for_terminal(text):
    """A text from a record or a site for one line of a terminal: control
    characters (C0, DEL and C1) as \\xNN, so that none can move the cursor,
    set a title or break the line."""
    return "".join("\\x%02x" % ord(c) if ord(c) < 0x20 or 0x7F <= ord(c) < 0xA0 else c for c in str(text))


def arguments_refusal(args):
    """The first of the module's arguments that the rules above refuse, said
    once with what was given, or "". `args` holds the devices as a list."""
    refusals = [devices_refusal(args.get("devices"))]
    refusals += [path_refusal(name, args.get(name)) for name in PATHS]
    refusals += [labels_refusal(args.get("metrics_labels")), sha256_refusal(args.get("package_sha256")),
                 user_name_refusal(args.get("requested_by"))]
    if args.get("metrics_labels") and not args.get("metrics"):
        refusals.append("metrics_labels needs metrics, the file they label")
    for i, entry in enumerate(args.get("copy") or []):
        if not isinstance(entry, dict) or not entry.get("src") or not entry.get("dest"):
            refusals.append("copy[%d]: each entry needs src (on the controller) and dest (on the host)" % i)
            continue
        refusals += [path_refusal("copy[%d].src" % i, entry["src"]), path_refusal("copy[%d].dest" % i, entry["dest"])]
    return next((refusal for refusal in refusals if refusal), "")
