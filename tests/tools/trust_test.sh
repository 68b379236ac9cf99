#!/usr/bin/env bash
# usage: trust_test.sh TVF TAVO-DEVSIM [RUNNER] TESTED-TVF TESTED-TAVO-UPDATE
# Trust from outside, in the build under test (TVF and TAVO-DEVSIM are the
# native helpers; RUNNER is Wine for the Windows build): the machine's trust
# policy binding tavo-update and tvf verify with no option given, a given
# keys file narrowing it and never widening it, names given empty, files that
# are no regular files, bytes from a package on the terminal and in the
# record. Natively the policy is set in a private mount namespace (the
# machine's /etc is never written); under Wine in the test prefix's registry.
# Addresses 127.0.14.x.
set -u
tvf=$1; devsim=$2; shift 2
runner=()
[ $# -gt 2 ] && { runner=("$1"); shift; }
tested_tvf=("${runner[@]}" "$1")
update=("${runner[@]}" "$2")
native=1; [ ${#runner[@]} -gt 0 ] && native=0
. "$(dirname "$0")/../support/tool_test.sh"

policy_key='HKLM\SOFTWARE\Policies\Loadwright'
cleanup_policy() { [ $native -eq 1 ] || "${runner[@]}" reg delete "$policy_key" /f >"$work/reg.txt" 2>&1; }
# Under Wine the policy's keys live in a folder of the prefix's C: drive:
# every folder from the root to the file is checked, and C:\ is the prefix
# user's own (as the machine's administrator), where / is root's and /tmp
# anyone's.
keys_folder=""
if [ $native -eq 0 ]; then
  drive_c=$(winepath -u 'C:\' 2>/dev/null)
  keys_folder=$(mktemp -d "${drive_c%/}/lwtest.XXXXXX") || { echo "no folder on the prefix's C: drive"; exit 1; }
  chmod 755 "$keys_folder"
  keys_windows="C:\\$(basename "$keys_folder")"
fi
trap 'cleanup_policy; for p in "${sims[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$work" ${keys_folder:+"$keys_folder"}' EXIT

# with_policy KEYS CMD...: CMD with the machine's policy file holding KEYS
# (a file to copy, "empty", "fifo" or "none").
with_policy() {
  local keys=$1; shift
  if [ $native -eq 1 ]; then
    unshare -m bash "$support/policy_namespace.sh" "$keys" "$work" "$@"
    return
  fi
  cleanup_policy
  rm -f "$keys_folder/policy.pem"
  case $keys in
    none|missing) ;;
    empty) : >"$keys_folder/policy.pem" ;;
    *) cp "$keys" "$keys_folder/policy.pem" ;;
  esac
  if [ "$keys" != none ]; then
    # Through the runner, its answer in a file: a start that Wine ends is run once more.
    "${runner[@]}" reg add "$policy_key" /v TrustedKeys /t REG_SZ /d "$keys_windows\\policy.pem" /f >reg.txt 2>&1 ||
      fail "cannot set the policy in the registry (exit $?): $(cat reg.txt)"
  fi
  "$@"
  local status=$?
  cleanup_policy
  return $status
}
support=$(cd "$(dirname "$0")/../support" && pwd)

# run EXPECTED POLICY PROGRAM ARGS...: PROGRAM is update or tvf; stdout in out.txt, stderr in err.txt
run() {
  local expected=$1 policy=$2 program=$3; shift 3
  local command=("${update[@]}")
  [ "$program" = tvf ] && command=("${tested_tvf[@]}")
  with_policy "$policy" timeout 60 "${command[@]}" "$@" >out.txt 2>err.txt
  local status=$?
  tr -d '\r' <out.txt >o && mv o out.txt; tr -d '\r' <err.txt >e && mv e err.txt
  [ "$status" = "$expected" ] || { fail "$program $* under policy $policy exited $status, expected $expected"; cat out.txt err.txt; }
}
says() { grep -q -- "$1" "${2:-err.txt}" || fail "expected '$1' in ${2:-err.txt}: $(cat "${2:-err.txt}")"; }

openssl ecparam -genkey -name prime256v1 -noout -out maker.key 2>/dev/null
openssl ec -in maker.key -pubout -out maker.pub 2>/dev/null
openssl ecparam -genkey -name prime256v1 -noout -out other.key 2>/dev/null
openssl ec -in other.key -pubout -out other.pub 2>/dev/null
cat maker.pub other.pub >both.pub
fingerprint=$(openssl pkey -pubin -in maker.pub -outform DER | sha256sum | cut -d' ' -f1)
head -c 3000 /dev/urandom >soft.bin
"$tvf" build -o pkg.tvf --software soft.bin --version 7.1 --date "2026-12-17 08:00:00" >/dev/null
cp pkg.tvf unsigned.tvf
cp pkg.tvf by-other.tvf
openssl dgst -sha256 -sign maker.key -out pkg.tvf.sig pkg.tvf
openssl dgst -sha256 -sign other.key -out by-other.tvf.sig by-other.tvf
sim sim.log --listen 127.0.14.1 --expect pkg.tvf

# The machine's policy binds every run, with no option given; a given keys
# file narrows it and never widens it; a policy that cannot be used refuses all.
while read -r expected policy program what args; do
  # shellcheck disable=SC2086
  run "$expected" "$policy" $program $args
  [ "$what" = "-" ] || says "${what//_/ }"
done <<'CASES'
0 none update - -q unsigned.tvf 127.0.14.1
1 maker.pub update no_signature_file -q unsigned.tvf 127.0.14.1
1 maker.pub update does_not_verify -q by-other.tvf 127.0.14.1
1 maker.pub update no_signature_file --check unsigned.tvf 127.0.14.1
0 maker.pub update - -q pkg.tvf 127.0.14.1
0 both.pub update - -q --trusted-keys maker.pub pkg.tvf 127.0.14.1
2 maker.pub update no_key_of -q --trusted-keys other.pub pkg.tvf 127.0.14.1
1 both.pub update does_not_verify -q --trusted-keys maker.pub by-other.tvf 127.0.14.1
0 maker.pub update - -q --signature pkg.tvf.sig pkg.tvf 127.0.14.1
2 empty update refuses_every_package -q pkg.tvf 127.0.14.1
2 missing update refuses_every_package -q pkg.tvf 127.0.14.1
2 none update needs_--trusted-keys -q --signature pkg.tvf.sig pkg.tvf 127.0.14.1
0 maker.pub tvf - verify pkg.tvf
1 maker.pub tvf no_signature_file verify unsigned.tvf
2 maker.pub tvf no_key_of verify --trusted-keys other.pub pkg.tvf
2 empty tvf refuses_every_package verify pkg.tvf
2 none tvf is_required verify pkg.tvf
CASES
run 0 maker.pub tvf verify pkg.tvf
says "pkg.tvf: signed by $fingerprint" out.txt
run 0 maker.pub update --json pkg.tvf 127.0.14.1
json_check out.txt "[e for e in events if e['event'] == 'package'][0]['signed_by'] == '$fingerprint'"
if [ $native -eq 1 ]; then
  # A policy that is a FIFO is never waited on: it is unreadable, and refuses all.
  run 2 fifo update -q pkg.tvf 127.0.14.1
  says "refuses every package"
  # The policy's keys file holds a private key: refused, said as such.
  cat maker.pub maker.key >with-private.pem
  run 2 with-private.pem update -q pkg.tvf 127.0.14.1
  says "a private key"
  # A policy of the largest size read is read whole; one byte more refuses every package, said with the limit.
  { cat maker.pub; head -c $((1048576 - $(wc -c <maker.pub))) /dev/zero | tr '\0' '\n'; } >largest.pem
  run 0 largest.pem tvf verify pkg.tvf
  { cat largest.pem; echo; } >larger.pem
  run 2 larger.pem tvf verify pkg.tvf
  says "trusted-keys.pem: larger than 1 MiB"
fi
stop_sims
# Written: the runs the policy let through and the one without a policy; nothing else.
# Five writes of two components each (the package has no FPGA image).
grep -q "served 10 sessions" sim.log || fail "the simulator served other than 5 writes: $(tail -n 3 sim.log)"

# A policy that a user other than root may change is no policy: every package
# is refused (natively, as sshd's StrictModes holds a keys file), saying what
# is wrong and the mend; only a file root alone may change, in folders root
# alone may change, is trusted (through a link too).
sim strict.log --listen 127.0.14.7 --expect pkg.tvf
if [ $native -eq 1 ]; then
  while IFS='|' read -r expected alter said; do
    LW_POLICY_ALTER=$alter run "$expected" maker.pub update -q pkg.tvf 127.0.14.7
    [ -z "$said" ] || says "$said"
  done <<'CASES'
2|chmod 664 "$policy"|/etc/loadwright/trusted-keys.pem (owner root, mode 0664) may be changed by another user than root; a policy that any user may edit is no policy: chmod 644 /etc/loadwright/trusted-keys.pem
2|chmod 646 "$policy"|(owner root, mode 0646)
2|chown 65534 "$policy"|(owner nobody, mode 0644) may be changed by another user than root; a policy that any user may edit is no policy: chown root:root /etc/loadwright/trusted-keys.pem
2|chmod 775 "$folder"|the folder /etc/loadwright (owner root, mode 0775) may be changed by another user than root; a policy that any user may edit is no policy: chmod go-w /etc/loadwright
2|chown 65534 "$folder"|the folder /etc/loadwright (owner nobody,
2|mkdir "$folder/user"; mv "$policy" "$folder/user/keys.pem"; chown -R 65534 "$folder/user"; ln -s user/keys.pem "$policy"|the folder /etc/loadwright/user (owner nobody
2|mv "$policy" "$scratch/user-keys.pem"; ln -s "$scratch/user-keys.pem" "$policy"|the folder /tmp (owner root, mode 1777)
2|mkdir "$folder/real" "$folder/user"; mv "$policy" "$folder/real/keys.pem"; ln -s ../real/keys.pem "$folder/user/mid"; chown -hR 65534 "$folder/user"; ln -s user/mid "$policy"|the folder /etc/loadwright/user (owner nobody
2|rm "$policy"; ln -s trusted-keys.pem "$policy"|trusted-keys.pem: Too many levels of symbolic links
2|mkdir "$folder/real"; mv "$policy" "$folder/real/keys.pem"; ln -s real "$policy"|trusted-keys.pem: Is a directory
0|mkdir "$folder/real"; mv "$policy" "$folder/real/keys.pem"; ln -s real/keys.pem "$policy"|
0|mkdir "$folder/real"; mv "$policy" "$folder/real/keys.pem"; ln -s /etc/loadwright/real/keys.pem "$policy"|
0|mkdir "$folder/real"; mv "$policy" "$folder/real/keys.pem"; ln -s ../loadwright/./real//keys.pem "$policy"|
0|chmod 600 "$policy"|
CASES
  # A refusal only an ordinary user meets, met as one (nobody): a policy
  # folder it may not search is a policy it cannot tell there or not, which
  # refuses every package.
  nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  nobody_update=$(reachable "${update[0]}")
  if "${nobody[@]}" test -x "$nobody_update"; then
    mkdir -p pub && cp pkg.tvf pkg.tvf.sig pub/ && chmod -R a+rX pub
    LW_POLICY_ALTER='chmod 700 "$folder"' with_policy maker.pub timeout 60 "${nobody[@]}" "$nobody_update" --check \
      pub/pkg.tvf 127.0.14.7 >out.txt 2>err.txt
    status=$?
    [ "$status" = 2 ] || fail "a policy folder nobody may search: exit $status, expected 2: $(cat err.txt)"
    says "cannot tell whether /etc/loadwright/trusted-keys.pem exists: Permission denied"
  else
    skip "nobody cannot run $nobody_update here: the policy folder it may not search is not tried"
  fi
  # The race: a user (nobody) flips the middle link of the policy's chain, in
  # a folder of their own, between the policy's keys and their own, while
  # tvf verify checks a package they signed again and again: never trusted,
  # every run refused.
  if "${nobody[@]}" /usr/bin/python3 -c '' 2>/dev/null; then
    # shellcheck disable=SC2016 # expanded inside the policy's namespace
    LW_POLICY_ALTER='mkdir "$folder/real" "$folder/user"; mv "$policy" "$folder/real/keys.pem"
      cp "$scratch/other.pub" "$folder/user/own.pem"; ln -s ../real/keys.pem "$folder/user/mid"
      chown -hR 65534 "$folder/user"; ln -s user/mid "$policy"' \
      with_policy maker.pub bash -c '
        nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
        "${nobody[@]}" /usr/bin/python3 -c "
import os, sys
folder, parent, flips = sys.argv[1], os.getppid(), 0
while not os.path.exists(folder + \"/stop\") and os.getppid() == parent:
    os.symlink((\"own.pem\", \"../real/keys.pem\")[flips % 2], folder + \"/next\")
    os.replace(folder + \"/next\", folder + \"/mid\")
    flips += 1
print(flips)" /etc/loadwright/user >flips.txt &
        flipper=$!
        for _ in $(seq 3000); do "$@" verify by-other.tvf >/dev/null 2>&1; echo $?; done | sort | uniq -c >race.txt
        touch /etc/loadwright/user/stop
        wait "$flipper"' race "${tested_tvf[@]}"
    grep -q '^ *3000 2$' race.txt || fail "the flipped link: tvf verify exited other than 2 (count status): $(tr '\n' ' ' <race.txt)"
    [ "$(cat flips.txt 2>/dev/null || echo 0)" -gt 0 ] || fail "the link was never flipped: $(cat flips.txt 2>/dev/null)"
  else
    skip "nobody cannot run /usr/bin/python3 here: the flipped link is not tried"
  fi
else
  # Under Wine the value is the policy: an expandable one, a relative or
  # drive-relative one, each refused; a full path trusted when every folder
  # from C:\ to the file and the file itself are the administrator's alone.
  # Wine keeps no access lists or owners of its own: it makes them from the
  # Unix mode and owner (a file or folder others may write is one Everyone
  # may change; one of another Unix user is owned by ANONYMOUS LOGON), and
  # it follows a Unix link unseen, which the check finds and refuses.
  wine_policy() {  # wine_policy TYPE VALUE CMD...
    local type=$1 value=$2; shift 2
    cleanup_policy
    "${runner[@]}" reg add "$policy_key" /v TrustedKeys /t "$type" /d "$value" /f >reg.txt 2>&1 ||
      fail "cannot set the policy $type $value (exit $?): $(cat reg.txt)"
    "$@"; local status=$?
    cleanup_policy
    return $status
  }
  long=$(printf 'a-folder-whose-name-is-long-%s' 1 2 3 4 5 6 7 8 9 | fold -w 60 | paste -sd/)
  (cd "$keys_folder" && mkdir -p ok swap/a/b "$long" && cp "$work/maker.pub" ok/maker.pub &&
    cp "$work/maker.pub" swap/a/b/maker.pub && cp "$work/maker.pub" "$long/maker.pub") || fail "the keys folders"
  while IFS='|' read -r expected type value package alter said; do
    value=${value//@/$keys_windows}
    value=${value//LONG/${long//\//\\}}
    [ "$alter" = - ] || (cd "$keys_folder" && eval "$alter") || fail "setting up $value: $alter"
    LWTEST_KEYS=$keys_windows wine_policy "$type" "$value" timeout 60 "${update[@]}" -q "$package" 127.0.14.7 \
      >out.txt 2>err.txt
    status=$?
    tr -d '\r' <err.txt >e && mv e err.txt
    [ "$status" = "$expected" ] || fail "the policy $type $value ($alter): exit $status, expected $expected: $(cat err.txt)"
    [ -z "$said" ] || says "$said"
  done <<'CASES'
2|REG_EXPAND_SZ|%LWTEST_KEYS%\ok\maker.pub|pkg.tvf|-|is REG_EXPAND_SZ: its %VARIABLES% would come from the environment of whoever runs the program
2|REG_SZ|ok\maker.pub|pkg.tvf|-|must be a full path (X:.*, not ok.maker.pub
2|REG_SZ|\ok\maker.pub|pkg.tvf|-|must be a full path
0|REG_SZ|@\ok\maker.pub|pkg.tvf|-|
2|REG_SZ|@\loose.pub|pkg.tvf|cp "$work/maker.pub" loose.pub; chmod 666 loose.pub|the keys file C:.*loose.pub may be changed by Everyone (its access list lets them write, delete or take it over)
2|REG_SZ|@\open\maker.pub|pkg.tvf|mkdir open; cp "$work/maker.pub" open/; chmod 777 open|the folder C:.*open may be changed by Everyone
2|REG_SZ|@\theirs.pub|by-other.tvf|cp "$work/other.pub" theirs.pub; chown 65534 theirs.pub|the keys file C:.*theirs.pub is owned by ANONYMOUS LOGON, not by Administrators, SYSTEM or TrustedInstaller
0|REG_SZ|@\swap\a\b\maker.pub|pkg.tvf|-|
2|REG_SZ|@\swap\a\b\maker.pub|by-other.tvf|mv swap/a swap/a.old; mkdir -p swap/a/b; cp "$work/other.pub" swap/a/b/maker.pub; chown -R 65534 swap/a|the folder C:.*swap.a is owned by ANONYMOUS LOGON
2|REG_SZ|@\linked.pub|by-other.tvf|ln -s "$work/other.pub" linked.pub|the keys file C:.*linked.pub is a link (to
2|REG_SZ|@\via\maker.pub|pkg.tvf|ln -s ok via|the folder C:.*via is a link (to
0|REG_SZ|@\LONG\maker.pub|pkg.tvf|-|
2|REG_SZ|@\LONG\loose.pub|pkg.tvf|cp "$work/maker.pub" "$long/loose.pub"; chmod 666 "$long/loose.pub"|loose.pub may be changed by Everyone
CASES
  # A device's name is no regular file, as natively /dev/zero is none.
  for device in NUL CON COM1 'C:\nul.txt'; do
    run 2 none update -q --trusted-keys maker.pub --signature "$device" pkg.tvf 127.0.14.7
    says "is not a regular file"
  done
fi
stop_sims
[ "$(grep -c ': connected' strict.log)" = $((native == 1 ? 8 : 6)) ] ||
  fail "a policy others may change let a package through: $(grep -c ': connected' strict.log) sessions"

# A name given empty (a variable never set) is a usage error, never the option left out.
sim empty.log --listen 127.0.14.2 --expect pkg.tvf
for option in --trusted-keys --signature --log -f; do
  run 2 none update -q "$option" "" unsigned.tvf 127.0.14.2
  says "empty file name"
done
run 2 none update --check --trusted-keys "" unsigned.tvf 127.0.14.2
run 2 none tvf verify --trusted-keys "" pkg.tvf
stop_sims
grep -q "served 0 sessions" empty.log || fail "a run with an empty name connected: $(tail -n 3 empty.log)"

# Limits said as they are; a refused package leaves no log behind.
head -c 70000 /dev/urandom >big.sig
run 1 none update -q --trusted-keys maker.pub --signature big.sig pkg.tvf 127.0.14.3
says "larger than 64 KiB"
run 1 none update -q --trusted-keys maker.pub --log refused.log unsigned.tvf 127.0.14.3
[ ! -e refused.log ] || fail "a refused package left the log refused.log"

# Bytes of a package's version reach the terminal escaped, and the record in
# one conversion in both builds.
version_package() {  # version_package OUT BYTES: pkg.tvf with its version field set to BYTES (printf form)
  cp pkg.tvf "$1"
  printf '\0\0\0\0\0\0\0\0' | dd of="$1" bs=1 seek=19 conv=notrunc status=none
  printf "$2" | dd of="$1" bs=1 seek=19 conv=notrunc status=none
}
version_package title.tvf '\033]0;X\007'
version_package split.tvf 'a\tb\nc'
version_package high.tvf '\201\215\217\220\235'
run 0 none update --check title.tvf 127.0.14.4
grep -q $'\x1b' out.txt && fail "the version's ESC reached the terminal"
says 'Version \\x1b]0;X\\x07,' out.txt
run 0 none update --check split.tvf 127.0.14.4
says 'Version a\\x09b\\x0ac,' out.txt
run 0 none update --check --json high.tvf 127.0.14.4
json_check out.txt "events[0]['version'] == '\u0081\u008d\u008f\u0090\u009d'"

if [ $native -eq 1 ]; then
  # The Group Policy template sets the value the programs read, and its texts are all there.
  python3 - "$support/../../resources/policy" <<'PY' || fail "the Group Policy template"
import re, sys, xml.etree.ElementTree as ET
ns = {"p": "http://schemas.microsoft.com/GroupPolicy/2006/07/PolicyDefinitions"}
admx = ET.parse(sys.argv[1] + "/Loadwright.admx").getroot()
adml = ET.parse(sys.argv[1] + "/en-US/Loadwright.adml").getroot()
policy = admx.find(".//p:policy", ns)
assert policy.get("key") == r"SOFTWARE\Policies\Loadwright" and policy.get("class") == "Machine"
assert policy.find(".//p:text", ns).get("valueName") == "TrustedKeys"
strings = {s.get("id") for s in adml.iter("{%s}string" % ns["p"])}
presentations = {s.get("id") for s in adml.iter("{%s}presentation" % ns["p"])}
text = open(sys.argv[1] + "/Loadwright.admx").read()
assert set(re.findall(r"\$\(string\.(\w+)\)", text)) <= strings
assert set(re.findall(r"\$\(presentation\.(\w+)\)", text)) <= presentations
PY
  # What is not a regular file is refused at once, never waited on, with the
  # run still answering Ctrl+C.
  mkfifo pipe
  for option in --signature --trusted-keys -f --log; do
    keys=(--trusted-keys maker.pub)
    [ "$option" = --trusted-keys ] && keys=()
    with_policy none timeout 10 "${update[@]}" -q "${keys[@]}" "$option" pipe pkg.tvf 127.0.14.5 >out.txt 2>err.txt
    status=$?
    [ "$status" = 2 ] || fail "$option FIFO exited $status (124: it hung)"
    says "not a regular file"
  done
  # A path's bytes that are not UTF-8 are escaped in the record, as documented.
  for bytes in '\355\240\200' '\340\200\257' '\364\220\200\200'; do
    name=$(printf "p$bytes.tvf")
    cp pkg.tvf "$name"
    run 0 none update --check --json "$name" 127.0.14.6
    json_check out.txt "events[0].get('path_escaped') is True and '\\\\x' in events[0]['path'] and '\ufffd' not in events[0]['path']"
  done
fi

finish
