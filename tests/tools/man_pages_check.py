#!/usr/bin/env python3
"""The man pages as a reader sees them, against the programs' own --help:
usage: man_pages_check.py TOOLS-DIR MAN-DIR

Each page is rendered (man -l, groff's own warnings on) and read section by
section. Its EXAMPLES hold the help's examples, each a block of its own with
its lines as typed (a continued line kept on the next); every option the
help lists in its option groups, and each command's (tvf COMMAND --help,
tavo-update history --help), is a paragraph of its own: its names and value
on a line, and its words either under them or, only for a name shorter than
the indent, beside it. Prints one line a fault; exits 1 when there is any."""

import os
import re
import subprocess
import sys

PAGES = {"tavo-update": ["history"], "tvf": ["inspect", "build", "sign", "verify"], "tavo-devsim": []}
SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXAMPLES", "EXIT STATUS", "FILES", "SEE ALSO"]
MARGIN, INDENT = 7, 7  # man's margin and a tagged paragraph's indent, in columns
faults = []


def helped(*command):
    return subprocess.run(list(command) + ["--help"], check=True, capture_output=True, text=True).stdout


def rendered(page):
    env = dict(os.environ, MANWIDTH="200", MAN_KEEP_FORMATTING="", LC_ALL="C.UTF-8")
    groff = subprocess.run(["groff", "-ww", "-z", "-man", "-Tutf8", page], capture_output=True, text=True)
    if groff.returncode or groff.stderr:
        faults.append("%s: groff says: %s" % (page, groff.stderr.strip()))
    man = subprocess.run(["man", "-l", page], capture_output=True, text=True, env=env)
    if man.returncode or man.stderr:
        faults.append("%s: man -l says: %s" % (page, man.stderr.strip()))
    text = subprocess.run(["col", "-bx"], input=man.stdout, capture_output=True, text=True).stdout
    sections, current = {}, None
    for line in text.split("\n"):
        if re.match(r"^[A-Z][A-Z ]+$", line):
            current = line
            sections[current] = []
        elif current:
            sections[current].append(line)
    return sections


def help_examples(text):
    lines = text.split("\n")
    if "examples:" not in lines:
        return []
    blocks = []
    for line in lines[lines.index("examples:") + 1:]:
        if not line.strip():
            break
        if blocks and blocks[-1][-1].endswith("\\"):
            blocks[-1].append(line.strip())
        else:
            blocks.append([line.strip()])
    return blocks


def page_examples(lines):
    blocks, block = [], []
    for line in lines + [""]:
        if line.strip():
            block.append(line.strip())
        elif block:
            blocks.append(block)
            block = []
    return blocks


def help_options(text):
    """(names and value, first word of the words) of each entry of the option groups."""
    entries, listed = [], False
    for line in text.split("\n"):
        if re.match(r"^[A-Z][A-Za-z ]*:$", line):
            listed = line != "Commands:"
        elif not line.startswith("  "):
            listed = False
        elif listed and not line.startswith("   "):
            head, _, words = line.strip().partition("  ")
            entries.append((head, words.split()[0] if words.split() else None))
    return entries


def paragraph_fault(lines, at, head, first):
    """What is wrong with lines[at] as the tag of `head`'s paragraph; empty when nothing."""
    beside = lines[at][MARGIN + len(head):].strip()
    if beside:
        if len(head) >= INDENT or not lines[at][MARGIN + INDENT:].startswith(beside):
            return "%s runs into its words: %r" % (head, lines[at].strip())
        return ""
    following = lines[at + 1] if at + 1 < len(lines) else ""
    if first is not None and not following.startswith(" " * (MARGIN + INDENT) + first):
        return "%s is not followed by its words: %r" % (head, following)
    return ""


def check_paragraphs(tool, where, lines, entries):
    for head, first in entries:
        # A line of prose may start with an option's name too: one good tag is enough.
        tags = [at for at, line in enumerate(lines)
                if line.startswith(" " * MARGIN + head) and not line[MARGIN + len(head):MARGIN + len(head) + 1].strip()]
        said = [paragraph_fault(lines, at, head, first) for at in tags]
        if not tags:
            faults.append("%s(1) %s: no paragraph for %s" % (tool, where, head))
        elif all(said):
            faults.append("%s(1) %s: %s" % (tool, where, said[0]))


def main():
    tools, pages = sys.argv[1], sys.argv[2]
    for tool, commands in PAGES.items():
        program = os.path.join(tools, tool)
        text = helped(program)
        sections = rendered(os.path.join(pages, tool + ".1"))
        for section in SECTIONS:
            if section not in sections:
                faults.append("%s(1) has no %s" % (tool, section))
        wanted, got = help_examples(text), page_examples(sections.get("EXAMPLES", []))
        if not wanted or wanted != got:
            faults.append("%s(1)'s examples are not --help's, one a block: %r, not %r" % (tool, got, wanted))
        # help2man sets the positionals in DESCRIPTION, the options in OPTIONS.
        check_paragraphs(tool, "OPTIONS", sections.get("DESCRIPTION", []) + sections.get("OPTIONS", []),
                         help_options(text))
        for command in commands:
            entries = [e for e in help_options(helped(program, command)) if not e[0].startswith("-h, --help")]
            check_paragraphs(tool, "COMMANDS (%s)" % command, sections.get("COMMANDS", []), entries)
            if not any(line.strip() == "%s %s" % (tool, command) for line in sections.get("COMMANDS", [])):
                faults.append("%s(1) has no part for %s %s" % (tool, tool, command))
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
