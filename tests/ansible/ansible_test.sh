#!/usr/bin/env bash
# usage: ansible_test.sh TVF TAVO-DEVSIM TAVO-UPDATE
# The collection loadwright.fleet with Debian's ansible-core, against
# tavo-devsim on loopback (127.0.22.x, 127.0.23.x, 127.0.28.x, 127.0.29.x,
# 127.0.30.x, 127.0.41.x, in the suites' network namespace), in a private
# mount namespace of its own: ansible-test sanity and ansible-lint --profile
# production, each with no finding; the collection built and installed into a
# fresh path, and everything after from there. The controller's address rules
# against the tool's, over one table of entries. The module on its own (a
# local connection); then over real SSH, one sshd a site on 127.0.40.x
# (tests/ansible/ssh-sites): the rollout over three sites in check mode on
# fresh hosts (nothing made, on the controller neither), with a failing device
# (the third site never reached), re-run with --diff (only the failed device
# written), run again from the installed collection (changed=0, no session
# anywhere); check mode after mode and owner drift and with a tool that lost
# its execute bit; a site whose interpreter answers with a digest of its own;
# the table when the canary refuses the package's signature, and with C1
# controls in a record; trusted keys rotated (check mode says changed); check
# mode on a site with a record and no tool yet; --limit leaving out the canary,
# and with colons; hostile inventory values, each refused before anything is
# sent, in both modes, beside a site that writes; canaries and an unreachable
# site (one table of inventories); the controller without its tool (refused
# before any write); become from the inventory and from -b (su to a user of
# the namespace's own), without pipelining too; a Debian host; copy modes
# given as YAML numbers. Interrupts (Ctrl+C on a terminal, kill -TERM of
# ansible-playbook, a task timeout) leave the write in flight to finish, with
# the next run acting on the record.
set -u
# The sites' sshds need a /run and a user of this test's own: a private mount namespace.
[ -n "${LW_ANSIBLE_NAMESPACE:-}" ] || exec unshare -m env LW_ANSIBLE_NAMESPACE=1 bash "$0" "$@"
tvf=$(readlink -f "$1"); devsim=$(readlink -f "$2"); update=$(readlink -f "$3")
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/tests/support/tool_test.sh"
ssh_sites=$root/tests/ansible/ssh-sites
# What a site installs (the Debian package of the tools) goes to layers of
# this namespace's own over /usr, /etc and /var: the machine's stay as they are.
mount --make-rprivate /
for top in usr etc var; do
  mkdir -p "$work/layers/$top" "$work/layers/$top-work"
  mount -t overlay overlay -o "lowerdir=/$top,upperdir=$work/layers/$top,workdir=$work/layers/$top-work" "/$top" ||
    { echo "FAIL: no overlay over /$top here"; exit 1; }
done
"$ssh_sites" prepare "$work" || { echo "FAIL: the SSH fixture: cannot prepare it"; exit 1; }
# The sites' sshds end with the test, after the simulators (stop_sims leaves them).
trap '"$ssh_sites" stop "$work"; for p in "${sims[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$work"' EXIT

command -v ansible-playbook >/dev/null || { echo "FAIL: ansible-playbook is missing (scripts/setup installs ansible-core)"; exit 1; }
export ANSIBLE_HOME=$work/ansible-home ANSIBLE_LOCAL_TEMP=$work/tmp \
  ANSIBLE_REMOTE_TEMP=$work/tmp ANSIBLE_NOCOLOR=1 ANSIBLE_PYTHON_INTERPRETER=/usr/bin/python3 \
  ANSIBLE_RETRY_FILES_ENABLED=False ANSIBLE_LOCALHOST_WARNING=False ANSIBLE_INVENTORY_UNPARSED_WARNING=False \
  ANSIBLE_DEPRECATION_WARNINGS=False ANSIBLE_FORKS=10
sessions() { grep -c "${2:-}.*: connected" "$1"; }
recap() { grep -E "^$1 +:" "$2"; }
# The lines of the fleet's table a play printed (the debug's JSON list, one line each).
table() { grep -E '^ *"[^ ]+ +[0-9]+\.[0-9.]+ +[a-z]' "$1"; }
# What the failed hosts said: HOST<TAB>MSG, a line each.
fatal() {
  python3 - "$1" <<'PY'
import json, signal, sys
signal.signal(signal.SIGPIPE, signal.SIG_DFL)  # a reader that has seen enough (grep -q)
for line in open(sys.argv[1], encoding="utf-8", errors="replace"):
    if line.startswith("fatal: [") and "=> " in line:
        host = line[len("fatal: ["):line.index("]")]
        try:
            print("%s\t%s" % (host, json.loads(line.split("=> ", 1)[1]).get("msg", "")))
        except ValueError:
            pass
PY
}
# Everything in a folder of the controller's, as a check-mode run must leave it.
snapshot() { [ -e "$1" ] && (cd "$1" && find . -printf '%p %s %m %T@\n' | sort && find . -type f -exec sha256sum {} + | sort); true; }

# The collection as a maintainer checks it: in a copy of its own (ansible-test
# lists the files git knows and writes its output beside them).
cp -r "$root/ansible" checked
git -C checked/ansible_collections/loadwright/fleet init -q
git -C checked/ansible_collections/loadwright/fleet add -A
(cd checked/ansible_collections/loadwright/fleet &&
  "$root/tests/ansible/ansible-test-offline" sanity --local --python 3.11 --skip-test changelog) >sanity.out 2>&1 ||
  fail "ansible-test sanity: $(grep -E 'ERROR|FATAL' sanity.out | head -n 20)"
(cd checked/ansible_collections/loadwright/fleet && ANSIBLE_COLLECTIONS_PATH=$work/checked \
  ansible-lint --offline --profile production roles/rollout playbooks/rollout.yml galaxy.yml changelogs/changelog.yaml meta/runtime.yml) \
  >lint.out 2>&1 || fail "ansible-lint --profile production: $(tail -n 30 lint.out)"
(cd checked && ANSIBLE_COLLECTIONS_PATH=$work/checked ansible-lint --offline --profile production rollout.yml \
  inventory.example.yml) >lint-play.out 2>&1 || fail "ansible-lint of the example: $(tail -n 30 lint-play.out)"
grep -qE "Passed with production profile: 0 failure\(s\), 0 warning\(s\) on [0-9]+ files" <(sed 's/\x1b\[[0-9;]*m//g' lint.out) ||
  fail "ansible-lint: $(tail -n 3 lint.out)"

# Built as Galaxy builds it, installed into a fresh path: the rest runs from there.
ansible-galaxy collection build --output-path dist "$root/ansible/ansible_collections/loadwright/fleet" >build.out 2>&1 ||
  fail "ansible-galaxy collection build: $(cat build.out)"
ansible-galaxy collection install -p installed dist/loadwright-fleet-*.tar.gz >install.out 2>&1 ||
  fail "ansible-galaxy collection install: $(cat install.out)"
tar -xOzf dist/loadwright-fleet-*.tar.gz MANIFEST.json | python3 -c "import json, sys; assert json.load(sys.stdin)['collection_info']['license'] == ['GPL-3.0-or-later']" ||
  fail "MANIFEST.json names no licence"
export ANSIBLE_COLLECTIONS_PATH=$work/installed

# The module's documentation blocks, as ansible-doc reads them.
ansible-doc loadwright.fleet.tavo_update >doc.txt 2>&1 || fail "ansible-doc: $(cat doc.txt)"
for word in package devices trusted_keys force check RETURN failed_devices stderr cmd connect_wait; do
  grep -qi -- "$word" doc.txt || fail "ansible-doc does not show $word"
done
ansible-doc -t lookup loadwright.fleet.fleet_table >lookup.txt 2>&1 || fail "ansible-doc of the table's lookup: $(cat lookup.txt)"
ansible-doc -t role loadwright.fleet.rollout >role.txt 2>&1 || fail "ansible-doc of the role: $(cat role.txt)"
grep -q "default: null" role.txt && fail "a role variable without its default: $(grep -B3 'default: null' role.txt)"

head -c 300000 /dev/urandom >soft.bin
head -c 200000 /dev/urandom >fpga.bin
"$tvf" build -o pkg.tvf --software soft.bin --fpga fpga.bin --version 5.0 --date "2026-12-16 10:00:00" >/dev/null
cp pkg.tvf damaged.tvf
printf 'X' | dd of=damaged.tvf bs=1 seek=60000 conv=notrunc status=none
sha256=$(sha256sum pkg.tvf | cut -d' ' -f1)

# The controller checks a device entry by the tool's own rules: one table of
# entries, each given to both, the same verdict in the same words.
python3 - "$update" pkg.tvf "$ANSIBLE_COLLECTIONS_PATH" <<'PY' || fail "the controller's address rules differ from the tool's"
import subprocess, sys
tool, package, collections = sys.argv[1:]
sys.path.insert(0, collections)
from ansible_collections.loadwright.fleet.plugins.module_utils.tavo_update import address_fault, devices_refusal
entries = ["127.0.0.1", "10.0.0.100", "255.255.255.254", "0.0.0.1", "0.0.0.0", "255.255.255.255", "127.0.0.256",
           "999.1.1.1", "010.0.0.1", "127.0.0.01", "127.00.0.1", "127.0.0.0001", "127.0.0", "127.0.0.1.", "127..0.1",
           " 127.0.0.1", "127.0.0.1 ", "127.0.0.1 127.0.0.2", "127.0.0.1\n127.0.0.2", "127.0.0.1\t", "", "a.b.c.d",
           "0x7f.0.0.1", "0177.0.0.1", "2130706433", "1e2.0.0.1", "+1.0.0.1", "1.-0.0.1", "update.tvf", "-x.tvf",
           "--junit=/tmp/x", "--log=/tmp/x", "--safeboot", "-j1024", "--retry-any", "--", "-", "\u0661.0.0.1",
           "\u00e9", "a\\b", "\x1b[2J", "\u009b31m", "\udc9b", "a\udcffb", "x" * 70, "\u00e9" * 40,
           "x" * 63 + "\u00e9", "x" * 63 + "\u00e9y"]
wrong = 0
for entry in entries:
    run = subprocess.run([tool, "--check", "--", package, entry], capture_output=True)
    said = [line[len("tavo-update: "):] for line in run.stderr.decode("utf-8", "replace").splitlines()
            if line.startswith("tavo-update: ")]
    theirs = said[0] if run.returncode == 2 and said else ("" if run.returncode == 0 else "exit %d" % run.returncode)
    if address_fault(entry) != theirs:
        print("FAIL: %r: the controller says %r, the tool %r" % (entry, address_fault(entry), theirs))
        wrong += 1
run = subprocess.run([tool, "--check", "--", package, "127.0.0.1", "127.0.0.1"], capture_output=True)
twice = run.stderr.decode().strip().replace("tavo-update: ", "devices[1]: ")
if devices_refusal(["127.0.0.1", "127.0.0.1"]) != twice:
    print("FAIL: an address twice: %r against %r" % (devices_refusal(["127.0.0.1", "127.0.0.1"]), twice))
    wrong += 1
sys.exit(1 if wrong else 0)
PY

# The module on its own.
sim site.log --listen 127.0.22.1-3 --expect pkg.tvf --out site
sim ng.log --listen 127.0.22.9 --expect pkg.tvf --ng write-ok:TAVO
sim untouched.log --listen 127.0.22.20-22 --expect pkg.tvf
ansible-playbook "$root/tests/ansible/module.yml" -e "update=$update work=$work package=$work/pkg.tvf" \
  -e "damaged=$work/damaged.tvf sha256=$sha256" >module.out 2>&1 || fail "the module's playbook: $(cat module.out)"
stop_sims
for d in 127.0.22.1 127.0.22.2 127.0.22.3; do
  cmp -s site/$d/TAVO.bin soft.bin && cmp -s site/$d/FPGA.bin fpga.bin || fail "$d holds other bytes"
done
grep -q "served 0 sessions" untouched.log || fail "a damaged package or a dry run connected: $(cat untouched.log)"

# The example rollout over three sites, a batch of one, over SSH: tavo-update
# pushed to each site, the package signed and checked at each.
"$ssh_sites" start "$work" 127.0.40.1 127.0.40.2 127.0.40.3 127.0.40.11 127.0.40.12 ||
  { fail "the sites' sshds did not start"; finish; }
export ANSIBLE_SSH_CONTROL_PATH_DIR=$work/cp ANSIBLE_PIPELINING=True
openssl ecparam -genkey -name prime256v1 -noout -out maker.key 2>/dev/null
openssl ec -in maker.key -pubout -out makers.pem 2>/dev/null
openssl ecparam -genkey -name prime256v1 -noout -out next.key 2>/dev/null
openssl ec -in next.key -pubout -out next.pem 2>/dev/null
cat makers.pem next.pem >rotated.pem
openssl dgst -sha256 -sign maker.key -out pkg.tvf.sig pkg.tvf
fingerprint=$(openssl pkey -pubin -in makers.pem -outform DER | sha256sum | cut -d' ' -f1)
strip -o tavo-update "$update"
inventory() {  # inventory FILE [EXTRA-SITE-LINES]: three sites over SSH, site1 the canary
  cat >"$1" <<EOF
all:
  vars:
$("$ssh_sites" vars "$work")
    loadwright_tavo_update_src: $work/tavo-update
    loadwright_controller_executable: $update
    loadwright_remote_dir: "$work/remote/{{ inventory_hostname }}"
    loadwright_log: "$work/remote/{{ inventory_hostname }}/record.jsonl"
    loadwright_records_dir: $work/records
    loadwright_trusted_keys: $work/makers.pem
    loadwright_reply_wait: 10
    loadwright_batch: 1
  children:
    sites:
      children:
        canary:
          hosts:
            site1:
              ansible_host: 127.0.40.1
              loadwright_devices: [127.0.23.1, 127.0.23.2]
              loadwright_policy_keys: $work/makers.pem
              loadwright_policy_path: $work/remote/site1/etc/loadwright/trusted-keys.pem
      hosts:
        site2:
          ansible_host: 127.0.40.2
          loadwright_devices: [127.0.23.11, 127.0.23.12]
        site3:
          ansible_host: 127.0.40.3
          loadwright_devices: [127.0.23.21]
${2:-}
EOF
}
inventory sites.yml
rollout() {  # rollout OUT ARGS...: the example rollout with sites.yml; its status
  ansible-playbook -i sites.yml "$root/ansible/rollout.yml" -e "loadwright_package=$work/pkg.tvf" "${@:2}" >"$1" 2>&1
}
sim site1.log --listen 127.0.23.1-2 --expect pkg.tvf
sim site2.log --listen 127.0.23.11 --expect pkg.tvf
sim site2-ng.log --listen 127.0.23.12 --expect pkg.tvf --ng file:TAVO
sim site3.log --listen 127.0.23.21 --expect pkg.tvf

# The controller without its tavo-update: refused before any site is written.
rollout notool.out -e "loadwright_controller_executable=$work/no-such-tool" &&
  fail "a rollout without the controller's tool succeeded: $(tail -n 20 notool.out)"
grep -q "give its path as loadwright_controller_executable" notool.out || fail "no tool on the controller: $(tail -n 20 notool.out)"
[ ! -e remote ] || fail "a site was written without the controller's tool: $(find remote | head)"

# Check mode on fresh hosts changes nothing anywhere, the controller's folders
# neither, and says what a run would do.
rollout check.out --check --diff || fail "the dry run failed: $(tail -n 40 check.out)"
[ ! -e remote ] || fail "the dry run changed the site hosts: $(find remote | head)"
[ ! -e records ] || fail "the dry run wrote on the controller: $(find records | head)"
table check.out | grep -q 'site1 *127.0.23.1 *nothing known: no record of the site on the controller; a run would write it' ||
  fail "the dry run's table: $(grep -A8 "fleet's table" check.out)"
grep -q "^+127.0.23.21: 5.0 ($sha256)" check.out || fail "the dry run's diff: $(grep -B2 -A6 'before' check.out | head -n 20)"
grep -q "^+file $work/remote/site3/tavo-update: " check.out || fail "the dry run's diff names no file: $(grep -A8 'before' check.out | head -n 20)"
grep -qi "warning.*records" check.out && fail "a first dry run warned of the records: $(grep -i warning check.out)"

# A failing device stops the rollout before the next batch, with the fleet's table said.
rollout first.out
status=$?
[ "$status" -ne 0 ] || fail "the rollout with a failed site succeeded: $(cat first.out)"
recap site1 first.out | grep -qE 'changed=[1-9][0-9]* +unreachable=0 +failed=0' || fail "site1: $(grep -A5 RECAP first.out)"
recap site2 first.out | grep -q 'failed=1' || fail "site2 did not fail: $(grep -A5 RECAP first.out)"
! recap site3 first.out | grep -q 'changed=[1-9]' && [ ! -e remote/site3 ] || fail "site3 was reached: $(grep -A5 RECAP first.out)"
[ "$(grep -c '127.0.23.12 (file format error)' first.out)" = 1 ] || fail "the failing device is not said once: $(grep -n '127.0.23.12' first.out)"
grep -q "1 of 1 sites of this batch did not write (site2 failed), more than 0%: the rollout stops before the next batch" first.out &&
  table first.out | grep -q "site2 *127.0.23.12 *failed last: file format error; may hold a partial image" &&
  table first.out | grep -q "site3 *127.0.23.21 *nothing known" ||
  fail "the stop and the fleet's table when the rollout stops: $(grep -A12 "rollout stops" first.out)"
grep -q "ignoring" first.out && fail "a failure was ignored: $(grep -B3 ignoring first.out)"
[ -x remote/site1/tavo-update ] || fail "tavo-update was not pushed to the canary"
cmp -s makers.pem remote/site1/etc/loadwright/trusted-keys.pem &&
  [ "$(stat -c '%U %a' remote/site1/etc/loadwright/trusted-keys.pem remote/site1/etc/loadwright | tr '\n' ' ')" = "root 644 root 755 " ] ||
  fail "the canary's trust policy: $(ls -ld remote/site1/etc/loadwright remote/site1/etc/loadwright/* 2>&1)"
python3 - remote/site1/record.jsonl "$fingerprint" <<'PY' || fail "the canary's run record"
import json, sys
events = [json.loads(line) for line in open(sys.argv[1])]
package = [e for e in events if e["event"] == "package"][0]
assert package["signed_by"] == sys.argv[2], package
assert [e["outcome"] for e in events if e["event"] == "done"] == [0, 0], events
PY
stop_sims

# The re-run after the failure writes only what is missing: the failed device
# and the site never reached; --diff says what changed, in a real run too.
sim site1.log --listen 127.0.23.1-2 --expect pkg.tvf
sim site2.log --listen 127.0.23.11 --expect pkg.tvf
sim site2-ng.log --listen 127.0.23.12 --expect pkg.tvf
sim site3.log --listen 127.0.23.21 --expect pkg.tvf
# The controller's copies of the records follow its umask.
(umask 077 && rollout rerun.out --diff) || fail "the re-run failed: $(tail -n 40 rerun.out)"
[ "$(stat -c %a records/site2.log records/site3.log | sort -u)" = 600 ] || fail "the records' copies under umask 077: $(ls -l records)"
for log in site1.log site2.log; do [ "$(sessions $log)" = 0 ] || fail "the re-run wrote a device of $log again"; done
[ "$(sessions site2-ng.log)" -gt 0 ] && [ "$(sessions site3.log)" -gt 0 ] || fail "the re-run did not write what was missing"
recap site1 rerun.out | grep -q 'changed=0 ' || fail "the canary changed on the re-run: $(grep -A5 RECAP rerun.out)"
grep -q "^-127.0.23.12: nothing known" rerun.out && grep -q "^+127.0.23.12: 5.0 ($sha256)" rerun.out ||
  fail "a real run's diff: $(grep -B2 -A8 'before' rerun.out | head -n 30)"
stop_sims

# Run again, from the installed collection: nothing changes and no device is connected to.
sim all.log --listen 127.0.23.1-2 --listen 127.0.23.11-12 --listen 127.0.23.21 --expect pkg.tvf
ansible-playbook -i sites.yml loadwright.fleet.rollout -e "loadwright_package=$work/pkg.tvf" >again.out 2>&1 ||
  fail "the second run failed: $(tail -n 40 again.out)"
for site in site1 site2 site3; do
  recap $site again.out | grep -qE 'changed=0 +unreachable=0 +failed=0' || fail "$site changed on the second run: $(grep -A5 RECAP again.out)"
done
[ "$(sessions all.log)" = 0 ] || fail "the second run connected to a device: $(grep ': connected' all.log | head)"
# The fleet's memory at the controller: every site's record, and the table.
for site in site1 site2 site3; do cmp -s records/$site.log remote/$site/record.jsonl || fail "records/$site.log is not the site's record"; done
table again.out | grep -q 'site2 *127.0.23.12 *holds this package, 5.0' || fail "the fleet's table: $(grep -A12 "fleet's table" again.out)"
[ "$(wc -l <records/fleet.json)" = 5 ] || fail "records/fleet.json: $(cat records/fleet.json)"

# Check mode predicts the real run when a file's mode or owner drifted, when
# the keys the host holds would no longer verify the package (judged by the
# record, not by the host's tool with its old keys), and when the tool lost
# its execute bit (no failure: the devices are judged on the controller); the
# run puts them right, and then check mode says nothing changes.
chmod 600 remote/site2/pkg.tvf
cp next.pem remote/site2/trusted-keys.pem
chown lwtest remote/site1/etc/loadwright/trusted-keys.pem
chmod 644 remote/site3/tavo-update
before=$(snapshot records)
rollout drift-check.out --check || fail "check mode after drift: $(tail -n 30 drift-check.out)"
[ "$(snapshot records)" = "$before" ] || fail "check mode changed the controller's records"
rollout drift.out || fail "the run after drift: $(tail -n 30 drift.out)"
rollout drift-after.out --check || fail "check mode after the run: $(tail -n 30 drift-after.out)"
for site in site1 site2 site3; do
  recap $site drift-check.out | grep -q 'changed=1 .*failed=0' && recap $site drift.out | grep -q 'changed=1 .*failed=0' &&
    recap $site drift-after.out | grep -q 'changed=0 .*failed=0' ||
    fail "$site: check mode, the run, check mode again: $(recap $site drift-check.out; recap $site drift.out; recap $site drift-after.out)"
done
[ "$(stat -c '%a %U' remote/site2/pkg.tvf remote/site1/etc/loadwright/trusted-keys.pem remote/site3/tavo-update | tr '\n' ' ')" = \
  "644 root 644 root 755 root " ] || fail "the drift was not put right: $(ls -l remote/site2/pkg.tvf remote/site1/etc/loadwright/trusted-keys.pem remote/site3/tavo-update)"
[ "$(sessions all.log)" = 0 ] || fail "the drift rewrote a device"

# A site whose interpreter answers with a package digest of its own fails,
# both digests said; the table, hashed by the controller itself, says every
# device holds this package.
fake=$(printf 'forged' | sha256sum | cut -d' ' -f1)
printf '#!/bin/sh\n/usr/bin/python3 "$@" | sed "s/%s/%s/g"\n' "$sha256" "$fake" >crafty-python
chmod 755 crafty-python
inventory crafty.yml "          ansible_python_interpreter: $work/crafty-python"
ansible-playbook -i crafty.yml "$root/ansible/rollout.yml" -e "loadwright_package=$work/pkg.tvf" >crafty.out 2>&1 &&
  fail "a site's forged digest was taken: $(tail -n 20 crafty.out)"
fatal crafty.out | grep -q "^site3	.*sha256 $fake.*sha256 $sha256" || fail "the forged digest: $(fatal crafty.out)"
[ "$(table crafty.out | grep -c 'holds this package, 5.0')" = 5 ] || fail "the table after a forged digest: $(table crafty.out)"

# A canary that refuses the package (its signature, by keys that did not
# sign it) stops the rollout; the table still knows which package each
# device holds, and says the canary failed last.
rollout badsig.out -e "loadwright_trusted_keys=$work/next.pem" && fail "a package the canary refused went on: $(tail -n 20 badsig.out)"
[ "$(table badsig.out | grep -c 'holds this package, 5.0')" = 5 ] && ! table badsig.out | grep -q 'another package' ||
  fail "the table after the canary refused the package: $(table badsig.out)"

# C1 controls from a record are escaped in the table as C0 ones are.
mkdir records-c1
sed 's/"version":"5.0"/"version":"5.0\\u009b31m\\u001b[2J"/g' records/site3.log >records-c1/site3.log
ansible-playbook -i sites.yml "$root/tests/ansible/table.yml" -e "loadwright_package=$work/pkg.tvf" \
  -e "loadwright_records_dir=$work/records-c1" >c1.out 2>&1 || fail "the table of a record with controls: $(tail -n 20 c1.out)"
table c1.out | grep -qF 'holds this package, 5.0\\x9b31m\\x1b[2J' && ! grep -q $'\xc2\x9b' c1.out ||
  fail "C1 controls in the table: $(table c1.out | od -c | head)"

# The trusted keys rotated: check mode says the sites change (their keys file), and a run changes them, writing no device.
before=$(snapshot records)
rollout rotated-check.out --check --diff -e "loadwright_trusted_keys=$work/rotated.pem" ||
  fail "the dry run with rotated keys failed: $(tail -n 30 rotated-check.out)"
[ "$(snapshot records)" = "$before" ] || fail "check mode with rotated keys changed the controller's records"
for site in site1 site2 site3; do
  recap $site rotated-check.out | grep -q 'changed=1 ' || fail "$site: check mode did not see the rotated keys: $(grep -A5 RECAP rotated-check.out)"
done
grep -q "^+file $work/remote/site2/trusted-keys.pem: " rotated-check.out || fail "the diff of rotated keys: $(grep -A8 before rotated-check.out | head -n 20)"
rollout rotated.out -e "loadwright_trusted_keys=$work/rotated.pem" || fail "the run with rotated keys failed: $(tail -n 30 rotated.out)"
for site in site1 site2 site3; do
  recap $site rotated.out | grep -q 'changed=1 ' || fail "$site: the rotated keys were not put in place: $(grep -A5 RECAP rotated.out)"
done
cmp -s rotated.pem remote/site3/trusted-keys.pem || fail "site3 holds other keys"
[ "$(sessions all.log)" = 0 ] || fail "rotated keys rewrote a device"

# Check mode on a site with a record but no tool yet (a host set up again):
# judged on the controller's copy of its record, no traceback.
rm -f remote/site3/tavo-update records/site3.log.sent
before=$(snapshot records)
rollout notyet.out --check --diff -e "loadwright_trusted_keys=$work/rotated.pem" ||
  fail "check mode without the tool on the host: $(tail -n 30 notyet.out)"
[ "$(snapshot records)" = "$before" ] || fail "check mode without the tool changed the controller's records"
grep -q "Traceback" notyet.out && fail "check mode without the tool: a traceback: $(grep -A5 Traceback notyet.out)"
table notyet.out | grep -q 'site3 *127.0.23.21 *holds this package, 5.0"' ||
  fail "check mode without the tool: $(table notyet.out)"
recap site3 notyet.out | grep -q 'changed=1 ' || fail "check mode without the tool: the tool to come is a change: $(grep -A5 RECAP notyet.out)"
[ ! -e remote/site3/tavo-update ] || fail "check mode put the tool on the host"

# --limit that leaves out the canary stops, unless asked not to.
rollout limit.out --limit site3 && fail "--limit without the canary went on: $(tail -n 20 limit.out)"
grep -q "leaves out every canary site" limit.out || fail "--limit without the canary: $(tail -n 20 limit.out)"
rollout limit-skip.out --limit site3 -e loadwright_skip_canary=true -e "loadwright_trusted_keys=$work/rotated.pem" ||
  fail "--limit with loadwright_skip_canary: $(tail -n 30 limit-skip.out)"
# --limit with colons makes the batches commas make: the two other sites, one batch.
for limit in site1:site2:site3 site1,site2,site3; do
  rollout limit-batches.out --check --limit "$limit" -e loadwright_batch=100% -e "loadwright_trusted_keys=$work/rotated.pem" ||
    fail "--limit $limit: $(tail -n 20 limit-batches.out)"
  [ "$(grep -c 'PLAY \[The other sites, a batch at a time\]' limit-batches.out)" = 1 ] ||
    fail "--limit $limit: not one batch: $(grep 'PLAY \[' limit-batches.out)"
done
stop_sims

# Hostile values from an inventory, each at a site of its own beside one
# that writes: every one refused on the controller, naming the value, before
# any file goes to a host and before any session, in check mode as in a real
# run; the files they name left as they were.
echo "the victim's own" >victim
cat >hostile.yml <<EOF
all:
  vars:
$("$ssh_sites" vars "$work")
    ansible_host: 127.0.40.1
    loadwright_tavo_update_src: $work/tavo-update
    loadwright_controller_executable: $update
    loadwright_remote_dir: "$work/hostile/{{ inventory_hostname }}"
    loadwright_log: "$work/hostile/{{ inventory_hostname }}/record.jsonl"
    loadwright_records_dir: $work/records-hostile
    loadwright_package: $work/pkg.tvf
    loadwright_devices: [127.0.30.1]
  hosts:
    junit: {loadwright_devices: [127.0.30.1, "--junit=$work/victim"], says: "devices[1]: not an IPv4 address: --junit=$work/victim"}
    log: {loadwright_devices: ["--log=$work/victim"], says: "devices[0]: not an IPv4 address: --log=$work/victim"}
    safeboot: {loadwright_devices: [127.0.30.1, --safeboot], says: "devices[1]: not an IPv4 address: --safeboot"}
    parallel: {loadwright_devices: [-j1024, 127.0.30.1], says: "devices[0]: not an IPv4 address: -j1024"}
    retry: {loadwright_devices: "127.0.30.1,--retry-any", says: "devices[1]: not an IPv4 address: --retry-any"}
    space: {loadwright_devices: ["127.0.30.1 127.0.30.2"], says: "devices[0]: not an IPv4 address: 127.0.30.1 127.0.30.2"}
    newline: {loadwright_devices: ["127.0.30.1\\n127.0.30.2"], says: "devices[0]: not an IPv4 address: 127.0.30.1\\\\x0a127.0.30.2"}
    empty: {loadwright_devices: [127.0.30.1, ""], says: "devices[1]: not an IPv4 address: "}
    above: {loadwright_devices: [127.0.0.256], says: "devices[0]: 127.0.0.256: a part above 255"}
    hex: {loadwright_devices: [0x7f.0.0.1], says: "devices[0]: not an IPv4 address: 0x7f.0.0.1"}
    dash: {loadwright_package: -x.tvf, says: 'copy[0].src: -x.tvf: a file name may not start with "-"'}
    ../x: {says: "the site's name ../x cannot name its record on the controller"}
    control: {loadwright_devices: [127.0.30.9]}
EOF
cp pkg.tvf ./-x.tvf
sim hostile.log --listen 127.0.30.1-2 --listen 127.0.30.9 --expect pkg.tvf
for mode in check real; do
  ansible-playbook -i hostile.yml "$root/tests/ansible/hostile.yml" $([ $mode = check ] && echo --check) >hostile-$mode.out 2>&1
  python3 - hostile.yml <(fatal hostile-$mode.out) <<'PY' || fail "$mode: the hostile values: $(fatal hostile-$mode.out)"
import sys, yaml
hosts = yaml.safe_load(open(sys.argv[1]))["all"]["hosts"]
said = dict(line.rstrip("\n").split("\t", 1) for line in open(sys.argv[2]))
wrong = [(host, said.get(host)) for host, v in hosts.items() if "says" in v and not (said.get(host) or "").startswith(v["says"])]
assert not wrong and "control" not in said, (wrong, said)
PY
  recap control hostile-$mode.out | grep -q 'changed=1 .*failed=0' || fail "$mode: the control site: $(grep -A16 RECAP hostile-$mode.out)"
done
stop_sims
[ "$(sessions hostile.log 127.0.30.9)" = 3 ] && [ "$(sessions hostile.log)" = 3 ] || fail "the hostile values: sessions: $(grep connected hostile.log)"
[ "$(ls hostile)" = control ] && [ ! -e x ] && [ "$(cat victim)" = "the victim's own" ] ||
  fail "a hostile value changed a file: $(ls hostile; ls -d x 2>&1; cat victim)"
[ "$(ls records-hostile | tr '\n' ' ')" = "control.log control.log.sent " ] || fail "the hostile sites' records: $(ls records-hostile)"

# Canaries that guard, and an unreachable site alone in its batch: one table
# of inventories of one shape (CANARIES canary sites c1..., OTHERS sites
# s1..., the site LOST unreachable, batches of BATCH). Each stops where said,
# writes nothing beyond, says why and prints the table with every site.
# c1's devices are one string of two addresses, as -e or a CMDB may give them.
# A batch within loadwright_max_fail_percentage goes on (WRITTEN: the sites written, STOP: - for none).
rollouts=(
  # name           canaries others lost batch max-fail written   stop
  "two-canaries    2        2      c2   50%   0        c1       the canary sites did not all write (c2 could not be reached): the rollout stops before any other site"
  "three-canaries  3        2      c3   50%   0        c1,c2    the canary sites did not all write (c3 could not be reached): the rollout stops before any other site"
  "alone-in-batch  1        3      s1   1     0        c1       1 of 1 sites of this batch did not write (s1 could not be reached), more than 0%: the rollout stops before the next batch"
  "tolerated       1        4      s1   2     50       c1,s2,s3,s4 -"
)
sim guard.log --listen 127.0.29.1-99 --expect pkg.tvf
number=0
for case in "${rollouts[@]}"; do
  read -r name canaries others lost batch maxfail written stop <<<"$case"
  number=$((number + 1))
  python3 - "$name.yml" "$work" "$number" "$canaries" "$others" "$lost" "$batch" "$maxfail" "$("$ssh_sites" vars "$work")" <<'PY'
import sys
path, work, number, canaries, others, lost, batch, maxfail, connection = sys.argv[1:]
number, canaries, others = int(number), int(canaries), int(others)
def site(name, device):
    where = "ansible_host: 127.0.28.1, ansible_port: 9" if name == lost else "ansible_host: 127.0.40.1"
    devices = '"127.0.29.%d, 127.0.29.%d"' % (device, device + 50) if name == "c1" else "[127.0.29.%d]" % device
    return "{%s, loadwright_devices: %s}" % (where, devices)
lines = ["all:", "  vars:", connection,
         "    loadwright_tavo_update_src: %s/tavo-update" % work, "    loadwright_controller_executable: %s/tavo-update" % work,
         "    loadwright_remote_dir: \"%s/guard-%d/{{ inventory_hostname }}\"" % (work, number),
         "    loadwright_log: \"%s/guard-%d/{{ inventory_hostname }}/record.jsonl\"" % (work, number),
         "    loadwright_records_dir: %s/records-guard-%d" % (work, number), "    loadwright_batch: %s" % batch,
         "    loadwright_max_fail_percentage: %s" % maxfail,
         "  children:", "    sites:", "      children:", "        canary:", "          hosts:"]
lines += ["            c%d: %s" % (i + 1, site("c%d" % (i + 1), number * 10 + i)) for i in range(canaries)]
lines += ["      hosts:"] + ["        s%d: %s" % (i + 1, site("s%d" % (i + 1), number * 10 + 5 + i)) for i in range(others)]
open(path, "w").write("\n".join(lines) + "\n")
PY
  ansible-playbook -i "$name.yml" "$root/ansible/rollout.yml" -e "loadwright_package=$work/pkg.tvf" >"$name.out" 2>&1 &&
    fail "$name: the rollout went on"
  if [ "$stop" = - ]; then
    grep -q "the rollout stops before" "$name.out" && fail "$name: stopped: $(grep 'the rollout stops before' "$name.out")"
  else
    grep -qF "$stop" "$name.out" || fail "$name: the stop: $(grep -B2 -A3 'rollout stops' "$name.out")"
  fi
  fatal "$name.out" | grep -q "^$lost	$lost could not be reached" || fail "$name: the unreachable site: $(fatal "$name.out")"
  for i in $(seq "$canaries"); do table "$name.out" | grep -q "^ *\"c$i " || fail "$name: c$i is not in the table"; done
  for i in $(seq "$others"); do table "$name.out" | grep -q "^ *\"s$i " || fail "$name: s$i is not in the table"; done
  # The sites written, and no other (c1 with both its devices); the table says so.
  [ "$(table "$name.out" | grep -c '^ *"c1 .*holds this package')" = 2 ] || fail "$name: c1's devices: $(table "$name.out")"
  for site in $(seq -f c%g "$canaries") $(seq -f s%g "$others"); do
    index=$((number * 10 + ${site#?} - 1 + $([ "${site%%[0-9]*}" = s ] && echo 5 || echo 0)))
    want=0; [[ ",$written," = *",$site,"* ]] && want=3
    [ "$(sessions guard.log "127.0.29.$index ")" = $want ] || fail "$name: $site: not $want sessions: $(sessions guard.log "127.0.29.$index ")"
  done
done
stop_sims

# Become from the inventory, and from -b without pipelining: the sites' hosts
# run as a user of their own (the record and the files theirs), the
# controller's tasks (the fleet's table) as the controller's user.
# The become user passes through the scratch folder to its own.
chmod 711 "$work"
mkdir -p lw/site1 lw/site2 && chown -R lwtest lw
# Both users' temporary files, as /tmp is.
mkdir -m 1777 lw-tmp
become_inventory() {  # become_inventory FILE [BECOME-LINES]
  cat >"$1" <<EOF
all:
  vars:
$("$ssh_sites" vars "$work")
${2:-}
    loadwright_tavo_update_src: $work/tavo-update
    loadwright_controller_executable: $update
    loadwright_remote_dir: "$work/lw/{{ inventory_hostname }}"
    loadwright_log: "$work/lw/{{ inventory_hostname }}/record.jsonl"
    loadwright_records_dir: $work/records-lw
    loadwright_reply_wait: 10
  children:
    sites:
      children:
        canary:
          hosts:
            site1:
              ansible_host: 127.0.40.11
              loadwright_devices: [127.0.41.1]
      hosts:
        site2:
          ansible_host: 127.0.40.12
          loadwright_devices: [127.0.41.2]
EOF
}
become_inventory become.yml "    ansible_become: true
    ansible_become_method: su
    ansible_become_user: lwtest"
become_inventory plain.yml
sim become.log --listen 127.0.41.1-2 --expect pkg.tvf
ANSIBLE_REMOTE_TEMP=$work/lw-tmp ansible-playbook -i become.yml loadwright.fleet.rollout -e "loadwright_package=$work/pkg.tvf" >become.out 2>&1 ||
  fail "become from the inventory: $(tail -n 40 become.out)"
[ "$(stat -c %U lw/site1/record.jsonl lw/site2/tavo-update | sort -u)" = lwtest ] || fail "the sites' files are not the become user's: $(ls -l lw/*)"
# The record says who asked (the controller's user) beside the user who ran the tool.
json_check lw/site1/record.jsonl '[(e["user"], e.get("requested_by")) for e in events if e["event"] == "package"] == [("lwtest", "root")]'
[ "$(stat -c %U records-lw/fleet.json)" = root ] || fail "the fleet's table was written as the become user"
grep -q 'site2 *127.0.41.2 *holds this package, 5.0' become.out || fail "become: the fleet's table: $(grep -A6 "fleet's table" become.out)"
rm -rf lw/site2/* records-lw
ANSIBLE_REMOTE_TEMP=$work/lw-tmp ANSIBLE_PIPELINING=False ansible-playbook -i plain.yml -b --become-method su --become-user lwtest loadwright.fleet.rollout \
  -e "loadwright_package=$work/pkg.tvf" >become-b.out 2>&1 || fail "become from -b, no pipelining: $(tail -n 40 become-b.out)"
recap site2 become-b.out | grep -q 'changed=1 ' || fail "become from -b: $(grep -A4 RECAP become-b.out)"
[ "$(stat -c %U lw/site2/record.jsonl)" = lwtest ] || fail "become from -b: the record is not the become user's"
stop_sims
[ "$(sessions become.log)" = 9 ] || fail "become: not three writes (two sites, then the site whose record was removed): $(sessions become.log) sessions"

# A Debian host given the tools' package: installed with apt, its /usr/bin/tavo-update writes.
mkdir -p standin/DEBIAN standin/usr/bin
cp tavo-update standin/usr/bin/
printf 'Package: loadwright\nVersion: 1.0.0\nArchitecture: amd64\nMaintainer: The test <test@example.com>\nDescription: the tools, for the role'"'"'s test\n' \
  >standin/DEBIAN/control
dpkg-deb --root-owner-group --build standin loadwright_1.0.0_amd64.deb >/dev/null || fail "the stand-in package"
cat >debian.yml <<EOF
all:
  vars:
$("$ssh_sites" vars "$work")
    loadwright_deb_src: $work/loadwright_1.0.0_amd64.deb
    loadwright_controller_executable: $update
    loadwright_remote_dir: $work/debian-site
    loadwright_log: $work/debian-site/record.jsonl
    loadwright_records_dir: $work/records-debian
    loadwright_reply_wait: 10
  children:
    sites:
      children:
        canary:
          hosts:
            debsite:
              ansible_host: 127.0.40.3
              loadwright_devices: [127.0.41.5]
EOF
sim debian.log --listen 127.0.41.5 --expect pkg.tvf
ansible-playbook -i debian.yml loadwright.fleet.rollout -e "loadwright_package=$work/pkg.tvf" >debian.out 2>&1 ||
  fail "a site given the Debian package: $(tail -n 30 debian.out)"
dpkg-query -W -f='${Status}' loadwright 2>/dev/null | grep -q "install ok installed" || fail "the package was not installed"
[ "$(sessions debian.log)" = 3 ] || fail "the Debian site's device was not written by the installed tool: $(sessions debian.log) sessions"
stop_sims

# copy modes as YAML numbers, as ansible.builtin.copy takes them.
cat >modes.yml <<EOF
- name: Copy modes as numbers
  hosts: site3
  gather_facts: false
  tasks:
    - name: A package and a tool put in place
      loadwright.fleet.tavo_update:
        package: $work/modes/pkg.tvf
        devices: [127.0.41.9]
        executable: $work/modes/tavo-update
        copy:
          - {src: $work/pkg.tvf, dest: $work/modes/pkg.tvf, mode: 0644}
          - {src: $work/tavo-update, dest: $work/modes/tavo-update, mode: 0755}
          - {src: $work/makers.pem, dest: $work/modes/keys.pem, mode: "0600"}
      register: placed
      failed_when: placed.installed | length != 3
EOF
ansible-playbook -i sites.yml modes.yml >modes.out 2>&1 || fail "copy modes as numbers: $(tail -n 20 modes.out)"
[ "$(stat -c %a modes/pkg.tvf modes/tavo-update modes/keys.pem | tr '\n' ' ')" = "644 755 600 " ] ||
  fail "copy modes: $(stat -c '%a %n' modes/*)"

# Interrupts never cut a write in flight: Ctrl+C on a terminal (SIGINT to the
# foreground process group), kill -TERM of ansible-playbook and a task
# timeout end the play while tavo-update writes on to the end, its record
# saying so; the next run waits for it (the record's lock) and writes nothing.
# Slow enough (3 s of programming a component) that the next run always finds the write still going on.
sim slow.log --listen 127.0.28.21-23 --expect pkg.tvf --rate 150000 --program-ms 3000
interrupted() {  # interrupted HOW ADDRESS: the play interrupted mid-transfer, then run again
  local how=$1 address=$2 record=$work/interrupt-$1.jsonl
  local play=(ansible-playbook "$root/tests/ansible/interrupt.yml" -e "update=$update package=$work/pkg.tvf"
              -e "address=$address record=$record")
  local before
  before=$(sessions slow.log)
  case $how in
    ctrl-c)
      python3 - "$address" slow.log "${play[@]}" -e task_timeout=0 <<'PY' >"ctrl-c.out" 2>&1 || fail "Ctrl+C on a terminal: $(cat ctrl-c.out)"
import os, pty, sys, time
address, log, play = sys.argv[1], sys.argv[2], sys.argv[3:]
pid, terminal = pty.fork()
if pid == 0:
    os.execvp(play[0], play)
deadline = time.monotonic() + 120
while time.monotonic() < deadline and "%s session" % address not in open(log).read():
    time.sleep(0.05)
time.sleep(1)  # well into the data
os.write(terminal, b"\x03")  # Ctrl+C: the terminal sends SIGINT to its foreground process group
output = b""
while True:
    try:
        chunk = os.read(terminal, 65536)
    except OSError:
        break
    if not chunk:
        break
    output += chunk
os.waitpid(pid, 0)
sys.stdout.write(output.decode("utf-8", "replace"))
PY
      ;;
    kill)
      "${play[@]}" -e task_timeout=0 >kill.out 2>&1 &
      local pid=$!
      for _ in $(seq 2400); do grep -q "$address session" slow.log && break; sleep 0.05; done
      sleep 1
      kill -TERM $pid
      wait $pid && fail "kill -TERM: the play succeeded"
      ;;
    timeout)
      "${play[@]}" -e task_timeout=2 >timeout.out 2>&1 && fail "a task timeout: the play succeeded: $(tail -n 20 timeout.out)"
      grep -q "failed to execute in the expected time frame" timeout.out || fail "a task timeout: $(tail -n 20 timeout.out)"
      ;;
  esac
  # The next run waits for the write still going on, then finds it done.
  "${play[@]}" -e task_timeout=0 >"$how-next.out" 2>&1 || fail "$how: the next run: $(tail -n 30 $how-next.out)"
  # Its wait for the record's lock is said at default verbosity.
  grep -q "WARNING.*another run is writing" "$how-next.out" || fail "$how: the next run's wait was not said: $(grep -i warn "$how-next.out")"
  python3 - "$record" "$address" <<'PY' || fail "$how: the record: $(cat "$record")"
import json, sys
events = [json.loads(line) for line in open(sys.argv[1])]
done = [e for e in events if e["event"] == "done" and e["address"] == sys.argv[2]]
# The interrupted play's write went to its end; the next run skipped the device.
assert [e["outcome"] for e in done] == [0, 0] and not done[0].get("interrupted") and done[1].get("skipped"), done
assert [e["event"] for e in events].count("summary") == 2, events
PY
  [ "$(( $(sessions slow.log) - before ))" = 3 ] || fail "$how: the device was written other than once"
}
interrupted ctrl-c 127.0.28.21
interrupted kill 127.0.28.22
interrupted timeout 127.0.28.23
stop_sims

mkdir -p "$root/build/artifacts/ansible" && cp ./*.out "$root/build/artifacts/ansible/" 2>/dev/null
finish
echo "loadwright.fleet: all checks passed"
