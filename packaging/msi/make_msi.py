#!/usr/bin/env python3
"""Makes the Windows installer, Loadwright-VERSION-x64.msi, from the release's
Windows folder (the zip's: the four programs, README.txt, LICENSE.txt,
THIRD-PARTY-NOTICES.txt, docs/, policy/) and the installer's own steps
(LoadwrightSetup.dll).

A per-machine install into Program Files\\Loadwright: a Start-menu shortcut to
the window, an Apps & features entry, the folder on the machine's PATH, and
the settings file beside the window written (ADDRESS=a.b.c.d) and left to
every user to write. wixl builds the tables it knows; msibuild adds what it
does not know or does otherwise (the PATH, the own steps' places, the
shortcut's target), by SQL on the built file.

The same inputs give the same bytes: the upgrade code is the product's for
ever, the product code is derived from the version, the package code from the
package's content, and every time in it (the files' in the cabinet, the
summary's) is SOURCE_DATE_EPOCH, or the last commit's time.

usage: make_msi.py --version VERSION --setup-dll DLL --icon ICO STAGE OUT.msi
"""
import argparse
import hashlib
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import uuid
from xml.sax.saxutils import quoteattr

# Never changes: Windows Installer knows every version of the product by it.
UPGRADE_CODE = uuid.UUID("B14045EA-C6A0-4033-BB92-3876CE1A4BB1")
PRODUCT = "QM-TAVO Loadwright"
PUBLISHER = "QM-TAVO"
FOLDER = "Loadwright"
WINDOW = "TAVOLoadwright.exe"
# wixl's own refusal, replaced below by PreventDowngrade's.
DOWNGRADE = "A later version of QM-TAVO Loadwright is already installed."


def guid(name):
    """A code of ours, the same for the same name: SHA-1 based, under the upgrade code."""
    return "{%s}" % str(uuid.uuid5(UPGRADE_CODE, name)).upper()


def product_code(version):
    return guid("product " + version)


def identifier(relative):
    """A table key for a file (letters, digits, dots and underscores; 72 at most)."""
    key = re.sub(r"[^A-Za-z0-9_.]", "_", relative)
    return key if len(key) <= 72 else "f" + hashlib.sha256(relative.encode()).hexdigest()[:40]


def commit_time():
    """The time of this checkout's last commit."""
    try:
        return int(subprocess.run(["git", "log", "-1", "--format=%ct"], capture_output=True, text=True, check=True,
                                  cwd=os.path.dirname(os.path.abspath(__file__))).stdout.strip())
    except (OSError, subprocess.CalledProcessError, ValueError):
        sys.exit("make_msi: no SOURCE_DATE_EPOCH and no commit to take the time from")


def wxs(version, stage, setup_dll, icon):
    """The installer's source for wixl, listing what `stage` holds, sorted
    (its paths relative to the folder above `stage`)."""
    folders = {}
    for top, dirs, files in os.walk(stage):
        dirs.sort()
        relative = os.path.relpath(top, stage)
        folders[relative] = sorted(f for f in files if f != "SHA256SUMS")
    components = []

    def directory(relative, indent):
        lines = []
        for name in folders[relative]:
            path = name if relative == "." else relative + "/" + name
            key = identifier(path)
            components.append(key)
            lines.append('%s<Component Id="%s" Guid="%s" Win64="yes">' % (indent, key, guid("component " + path)))
            lines.append('%s  <File Id="%s" Name=%s Source=%s KeyPath="yes"%s' % (
                indent, key, quoteattr(name), quoteattr(os.path.join("stage", path)),
                ">" if path == WINDOW else "/>"))
            if path == WINDOW:
                lines.append('%s    <Shortcut Id="StartMenuShortcut" Directory="ProgramMenuFolder" Name=%s '
                             'WorkingDirectory="INSTALLDIR"/>' % (indent, quoteattr(PRODUCT)))
                lines.append("%s  </File>" % indent)
            lines.append("%s</Component>" % indent)
        for sub in sorted(k for k in folders if k != "." and os.path.dirname(k) == ("" if relative == "." else relative)):
            lines.append('%s<Directory Id="%s" Name=%s>' % (indent, identifier("dir " + sub), quoteattr(os.path.basename(sub))))
            lines += directory(sub, indent + "  ")
            lines.append("%s</Directory>" % indent)
        return lines

    tree = "\n".join(directory(".", " " * 10))
    refs = "\n".join('      <ComponentRef Id="%s"/>' % key for key in components)
    return f"""<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="{product_code(version)}" Name="{PRODUCT}" Language="1033" Version="{version}"
           Manufacturer="{PUBLISHER}" UpgradeCode="{{{str(UPGRADE_CODE).upper()}}}">
    <Package InstallerVersion="500" Compressed="yes" InstallScope="perMachine" Manufacturer="{PUBLISHER}"
             Description="{PRODUCT} {version}"
             Comments="The window, tavo-update, tvf and tavo-devsim, for the whole machine."/>
    <MajorUpgrade DowngradeErrorMessage={quoteattr(DOWNGRADE)}/>
    <MediaTemplate EmbedCab="yes"/>
    <Icon Id="loadwright.ico" SourceFile={quoteattr(icon)}/>
    <Property Id="ARPPRODUCTICON" Value="loadwright.ico"/>
    <Property Id="ARPNOMODIFY" Value="1"/>
    <Binary Id="SetupActions" SourceFile={quoteattr(setup_dll)}/>
    <CustomAction Id="CheckAddress" BinaryKey="SetupActions" DllEntry="CheckAddress" Execute="immediate" Return="check"/>
    <CustomAction Id="WriteSettings" BinaryKey="SetupActions" DllEntry="WriteSettings" Execute="deferred"
                  Impersonate="no" Return="check"/>
    <CustomAction Id="RemoveSettings" BinaryKey="SetupActions" DllEntry="RemoveSettings" Execute="deferred"
                  Impersonate="no" Return="check"/>
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="ProgramFiles64Folder">
        <Directory Id="INSTALLDIR" Name="{FOLDER}">
{tree}
        </Directory>
      </Directory>
      <Directory Id="ProgramMenuFolder"/>
    </Directory>
    <Feature Id="Loadwright" Title="{PRODUCT}" Level="1">
{refs}
    </Feature>
  </Product>
</Wix>
"""


# What wixl does not know or does not do as asked, by SQL on the built file.
SQL = [
    # PATH: the folder appended to the machine's PATH at install ("=-*": set
    # it, take it out again at uninstall, the system's variable; "[~];" appends).
    "CREATE TABLE `Environment` (`Environment` CHAR(72) NOT NULL, `Name` CHAR(255) NOT NULL LOCALIZABLE, "
    "`Value` CHAR(255) LOCALIZABLE, `Component_` CHAR(72) NOT NULL PRIMARY KEY `Environment`)",
    "INSERT INTO `Environment` (`Environment`, `Name`, `Value`, `Component_`) "
    "VALUES ('PATH', '=-*PATH', '[~];[INSTALLDIR]', '%s')" % identifier("tavo-update.exe"),
    "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('RemoveEnvironmentStrings', 3300)",
    "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('WriteEnvironmentStrings', 5200)",
    # The installer's own steps (setup_actions.cpp). The address is checked
    # once the folder is known and before anything changes (an older version
    # is removed at 1401); the settings file is written last, once everything
    # else is in place, and removed before the folders are, on an uninstall
    # alone: an upgrade's removal of the older version leaves it to the newer.
    "UPDATE `CustomAction` SET `Type` = 1 WHERE `Action` = 'CheckAddress'",
    "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('CheckAddress', 1010)",
    "INSERT INTO `InstallExecuteSequence` (`Action`, `Condition`, `Sequence`) "
    "VALUES ('RemoveSettings', 'REMOVE~=\"ALL\" AND NOT UPGRADINGPRODUCTCODE', 3490)",
    "INSERT INTO `InstallExecuteSequence` (`Action`, `Condition`, `Sequence`) "
    "VALUES ('WriteSettings', 'NOT REMOVE~=\"ALL\"', 6590)",
    # A shortcut to the window itself (wixl's would be an advertised one).
    "UPDATE `Shortcut` SET `Target` = '[#%s]', `Name` = 'LOADWR~1|%s', "
    "`Description` = 'Writes new firmware into a QM-TAVO device' WHERE `Shortcut` = 'StartMenuShortcut'"
    % (identifier(WINDOW), PRODUCT),
    # The older version is removed inside the install's own transaction: an
    # install that fails later puts it back.
    "UPDATE `InstallExecuteSequence` SET `Sequence` = 1501 WHERE `Action` = 'RemoveExistingProducts'",
    # An earlier version over a later one stops at once, saying so, in the
    # log too (Wine logs no launch condition's message).
    "DELETE FROM `LaunchCondition` WHERE `Condition` = 'NOT WIX_DOWNGRADE_DETECTED'",
    "INSERT INTO `CustomAction` (`Action`, `Type`, `Source`, `Target`) "
    "VALUES ('PreventDowngrade', 1, 'SetupActions', 'PreventDowngrade')",
    "INSERT INTO `InstallExecuteSequence` (`Action`, `Condition`, `Sequence`) "
    "VALUES ('PreventDowngrade', 'WIX_DOWNGRADE_DETECTED', 30)",
    # ADDRESS reaches the installer's server side (a deployment tool's install, a UI install).
    "UPDATE `Property` SET `Value` = 'ADDRESS;WIX_DOWNGRADE_DETECTED;WIX_UPGRADE_DETECTED' "
    "WHERE `Property` = 'SecureCustomProperties'",
]


class CompoundFile:
    """Just enough of the compound file format an MSI is stored in to rewrite
    one small stream in place, at the same length."""

    def __init__(self, data):
        self.data = data
        self.sector = 1 << struct.unpack_from("<H", data, 0x1E)[0]
        self.mini = 1 << struct.unpack_from("<H", data, 0x20)[0]
        fat_sectors, self.first_directory = struct.unpack_from("<II", data, 0x2C)
        self.cutoff, first_minifat = struct.unpack_from("<II", data, 0x38)
        first_difat, difat_sectors = struct.unpack_from("<II", data, 0x44)
        per = self.sector // 4
        # Where the FAT lies: 109 sectors named in the header, any more in a
        # chain of DIFAT sectors (each naming its next one last).
        fat_places = list(struct.unpack_from("<109I", data, 0x4C))
        for _ in range(difat_sectors):
            named = struct.unpack_from("<%dI" % per, data, (first_difat + 1) * self.sector)
            fat_places += named[:-1]
            first_difat = named[-1]
        if len(fat_places) < fat_sectors:
            raise ValueError("a FAT larger than its DIFAT names")
        self.fat = []
        for s in fat_places[:fat_sectors]:
            self.fat += struct.unpack_from("<%dI" % per, data, (s + 1) * self.sector)
        self.minifat = []
        for s in self.chain(first_minifat):
            self.minifat += struct.unpack_from("<%dI" % per, data, (s + 1) * self.sector)

    def chain(self, start, table=None):
        table = self.fat if table is None else table
        sectors = []
        while start < 0xFFFFFFFA:
            sectors.append(start)
            if len(sectors) > len(table):
                raise ValueError("a sector chain that loops")
            start = table[start]
        return sectors

    def entries(self):
        for s in self.chain(self.first_directory):
            for i in range(self.sector // 128):
                at = (s + 1) * self.sector + i * 128
                length = struct.unpack_from("<H", self.data, at + 64)[0]
                name = self.data[at:at + max(length - 2, 0)].decode("utf-16-le")
                start, size = struct.unpack_from("<IQ", self.data, at + 116)
                yield name, self.data[at + 66], start, size

    def places(self, name):
        """Where the stream's bytes lie in the file, in order: (offset, length) pairs."""
        entries = list(self.entries())
        found = [e for e in entries if e[0] == name and e[1] == 2]
        if not found:
            raise ValueError("no stream " + repr(name))
        _, _, start, size = found[0]
        if size >= self.cutoff:
            return [((s + 1) * self.sector, self.sector) for s in self.chain(start)], size
        ministream = self.chain(entries[0][2])
        places = []
        for m in self.chain(start, self.minifat):
            at = m * self.mini
            places.append(((ministream[at // self.sector] + 1) * self.sector + at % self.sector, self.mini))
        return places, size

    def read(self, name):
        places, size = self.places(name)
        return bytearray(b"".join(self.data[o:o + n] for o, n in places)[:size])

    def write(self, name, content):
        places, size = self.places(name)
        if len(content) != size:
            raise ValueError("a stream rewritten at another length")
        done = 0
        for offset, length in places:
            piece = content[done:done + length]
            self.data[offset:offset + len(piece)] = piece
            done += len(piece)


PID_REVISION, PID_CREATED, PID_SAVED = 9, 12, 13
VT_LPSTR, VT_FILETIME = 30, 64


def set_summary(data, package_code, epoch):
    """The summary's package code and its two times, which wixl makes from
    the clock and at random, set in place."""
    cfb = CompoundFile(data)
    name = "\x05SummaryInformation"
    summary = cfb.read(name)
    section = struct.unpack_from("<I", summary, 44)[0]
    count = struct.unpack_from("<I", summary, section + 4)[0]
    filetime = (epoch + 11644473600) * 10 ** 7
    seen = set()
    for i in range(count):
        pid, offset = struct.unpack_from("<II", summary, section + 8 + 8 * i)
        at = section + offset
        kind = struct.unpack_from("<H", summary, at)[0]
        if pid in (PID_CREATED, PID_SAVED) and kind == VT_FILETIME:
            struct.pack_into("<Q", summary, at + 4, filetime)
            seen.add(pid)
        elif pid == PID_REVISION and kind == VT_LPSTR:
            text = package_code.encode("ascii") + b"\0"
            if struct.unpack_from("<I", summary, at + 4)[0] != len(text):
                raise ValueError("a package code of another length")
            summary[at + 8:at + 8 + len(text)] = text
            seen.add(pid)
    if seen != {PID_REVISION, PID_CREATED, PID_SAVED}:
        raise ValueError("the summary lacks its package code or times")
    cfb.write(name, summary)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--version", required=True)
    parser.add_argument("--setup-dll", required=True)
    parser.add_argument("--icon", required=True)
    parser.add_argument("stage")
    parser.add_argument("out")
    args = parser.parse_args()
    # Windows Installer's own form: major.minor.build, at most 255.255.65535.
    m = re.fullmatch(r"(\d+)\.(\d+)\.(\d+)", args.version)
    if not m or int(m[1]) > 255 or int(m[2]) > 255 or int(m[3]) > 65535:
        sys.exit("make_msi: version %s is not major.minor.build (at most 255.255.65535)" % args.version)
    epoch = int(os.environ.get("SOURCE_DATE_EPOCH") or commit_time())
    # A cabinet's times are MS-DOS times, which begin with 1980.
    if epoch < 315532800:
        sys.exit("make_msi: SOURCE_DATE_EPOCH %d is before 1980" % epoch)
    for needed in (os.path.join(args.stage, WINDOW), os.path.join(args.stage, "tavo-update.exe"),
                   args.setup_dll, args.icon):
        if not os.path.isfile(needed):
            sys.exit("make_msi: no file " + needed)

    with tempfile.TemporaryDirectory() as scratch:
        # A copy at one time: the cabinet keeps each file's time.
        stage = os.path.join(scratch, "stage")
        shutil.copytree(args.stage, stage)
        inputs = os.path.join(scratch, "inputs")
        os.mkdir(inputs)
        shutil.copy(args.setup_dll, os.path.join(inputs, "LoadwrightSetup.dll"))
        shutil.copy(args.icon, os.path.join(inputs, "loadwright.ico"))
        for top, dirs, files in os.walk(scratch):
            for name in dirs + files:
                os.utime(os.path.join(top, name), (epoch, epoch))
        source = os.path.join(scratch, "loadwright.wxs")
        with open(source, "w", encoding="utf-8") as out:
            out.write(wxs(args.version, stage, "inputs/LoadwrightSetup.dll", "inputs/loadwright.ico"))
        built = os.path.join(scratch, "built.msi")
        # wixl takes its sources' paths relative to where it runs.
        for command in (["wixl", "-a", "x64", "-o", built, source],
                        ["msibuild", built] + [a for q in SQL for a in ("-q", q)]):
            run = subprocess.run(command, capture_output=True, text=True, cwd=scratch)
            if run.returncode != 0 or run.stderr.strip():
                sys.exit("make_msi: %s failed: %s%s" % (command[0], run.stdout, run.stderr))
        with open(built, "rb") as f:
            data = bytearray(f.read())
        # The package code names these bytes: made from them with the code itself blank.
        set_summary(data, "{00000000-0000-0000-0000-000000000000}", epoch)
        set_summary(data, guid("package " + hashlib.sha256(data).hexdigest()), epoch)
        partial = args.out + ".partial"
        with open(partial, "wb") as f:
            f.write(data)
        os.replace(partial, args.out)


if __name__ == "__main__":
    main()
