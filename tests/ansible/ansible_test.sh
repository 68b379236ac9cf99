#!/usr/bin/env bash
# usage: ansible_test.sh TVF TAVO-DEVSIM TAVO-UPDATE
# The collection loadwright.fleet with Debian's ansible-core, local
# connections, against tavo-devsim on loopback (127.0.22.x and 127.0.23.x,
# in the suites' network namespace): the module's documentation, the module
# on its own, and the example rollout over three sites where the second has a
# failing device, so that the third is never reached.
set -u
tvf=$(readlink -f "$1"); devsim=$(readlink -f "$2"); update=$(readlink -f "$3")
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/tests/support/tool_test.sh"

command -v ansible-playbook >/dev/null || { echo "FAIL: ansible-playbook is missing (scripts/setup installs ansible-core)"; exit 1; }
export ANSIBLE_COLLECTIONS_PATH=$root/ansible ANSIBLE_HOME=$work/ansible-home ANSIBLE_LOCAL_TEMP=$work/tmp \
  ANSIBLE_REMOTE_TEMP=$work/tmp ANSIBLE_NOCOLOR=1 ANSIBLE_PYTHON_INTERPRETER=/usr/bin/python3 \
  ANSIBLE_RETRY_FILES_ENABLED=False ANSIBLE_LOCALHOST_WARNING=False ANSIBLE_INVENTORY_UNPARSED_WARNING=False \
  ANSIBLE_DEPRECATION_WARNINGS=False


# The module's documentation blocks, as ansible-doc reads them.
ansible-doc loadwright.fleet.tavo_update >doc.txt 2>&1 || fail "ansible-doc: $(cat doc.txt)"
for word in package devices trusted_keys check RETURN failed_devices; do
  grep -qi -- "$word" doc.txt || fail "ansible-doc does not show $word"
done
ansible-doc -t role loadwright.fleet.rollout >role.txt 2>&1 || fail "ansible-doc of the role: $(cat role.txt)"

head -c 300000 /dev/urandom >soft.bin
head -c 200000 /dev/urandom >fpga.bin
"$tvf" build -o pkg.tvf --software soft.bin --fpga fpga.bin --version 5.0 --date "2026-12-16 10:00:00" >/dev/null
cp pkg.tvf damaged.tvf
printf 'X' | dd of=damaged.tvf bs=1 seek=60000 conv=notrunc status=none
sha256=$(sha256sum pkg.tvf | cut -d' ' -f1)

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
python3 - "$work/record.log" <<'PY' || fail "the run record"
import json, sys
events = [json.loads(line) for line in open(sys.argv[1])]
assert events[-1]["event"] == "summary" and events[-1]["written"] == 3, events
PY

# Interrupted as Ctrl+C interrupts a play: the module passes it on, and the
# run record ends as after Ctrl+C (the device interrupted, the summary written).
sim slow.log --listen 127.0.22.30 --expect pkg.tvf --rate 100000
setsid ansible-playbook "$root/tests/ansible/interrupt.yml" -e "update=$update work=$work package=$work/pkg.tvf" \
  >interrupt.out 2>&1 &
play=$!
for _ in $(seq 600); do grep -q 'sent "VER UP START OK' slow.log && break; sleep 0.05; done
kill -INT -- -"$play" 2>/dev/null
wait "$play" 2>/dev/null
stop_sims
python3 - "$work/interrupted.log" <<'PY' || fail "the interrupted run's record: $(cat interrupt.out)"
import json, sys
events = [json.loads(line) for line in open(sys.argv[1])]
done = [e for e in events if e["event"] == "done"]
assert done and done[0].get("interrupted") is True, events
assert events[-1]["event"] == "summary" and events[-1]["interrupted"] is True, events
PY
grep -q 'sent "WRITE OK' slow.log && fail "the interrupted device confirmed a write"

# The example rollout over three sites, one a batch: the second site fails,
# the third is never reached. The canary gets tavo-update pushed to it; every
# site checks the package's signature.
openssl ecparam -genkey -name prime256v1 -noout -out maker.key 2>/dev/null
openssl ec -in maker.key -pubout -out makers.pem 2>/dev/null
openssl dgst -sha256 -sign maker.key -out pkg.tvf.sig pkg.tvf
fingerprint=$(openssl pkey -pubin -in makers.pem -outform DER | sha256sum | cut -d' ' -f1)
cat >inventory.yml <<EOF
all:
  vars:
    ansible_connection: local
    loadwright_executable: $update
    loadwright_remote_dir: "$work/remote/{{ inventory_hostname }}"
    loadwright_trusted_keys: $work/makers.pem
    loadwright_reply_wait: 10
  children:
    sites:
      children:
        canary:
          hosts:
            site1:
              loadwright_devices: [127.0.23.1, 127.0.23.2]
              loadwright_tavo_update_src: $update
              loadwright_policy_keys: $work/makers.pem
              loadwright_policy_path: $work/remote/site1/etc/loadwright/trusted-keys.pem
      hosts:
        site2:
          loadwright_devices: [127.0.23.11, 127.0.23.12]
        site3:
          loadwright_devices: [127.0.23.21]
EOF
sim site1.log --listen 127.0.23.1-2 --expect pkg.tvf
sim site2.log --listen 127.0.23.11 --expect pkg.tvf
sim site2-ng.log --listen 127.0.23.12 --expect pkg.tvf --ng file:TAVO
sim site3.log --listen 127.0.23.21 --expect pkg.tvf
ansible-playbook -i inventory.yml "$root/ansible/rollout.yml" -e "loadwright_package=$work/pkg.tvf loadwright_batch=1" \
  >rollout.out 2>&1
status=$?
stop_sims
[ "$status" -ne 0 ] || fail "the rollout with a failed site succeeded: $(cat rollout.out)"
grep -qE '^site1 +: ok=[0-9]+ +changed=[1-9][0-9]* +unreachable=0 +failed=0' rollout.out || fail "site1: $(grep -A5 RECAP rollout.out)"
grep -qE '^site2 +: .*failed=1' rollout.out || fail "site2 did not fail: $(grep -A5 RECAP rollout.out)"
grep -qE '^site3 ' rollout.out && fail "site3 was reached: $(grep -A5 RECAP rollout.out)"
grep -q "served 0 sessions" site3.log || fail "site3's device was written to: $(cat site3.log)"
grep -q "127.0.23.12: file format error" rollout.out || fail "the failing device is not in the summary: $(cat rollout.out)"
[ -x "remote/site1/tavo-update" ] || fail "tavo-update was not pushed to the canary"
cmp -s makers.pem remote/site1/etc/loadwright/trusted-keys.pem &&
  [ "$(stat -c '%U %a' remote/site1/etc/loadwright/trusted-keys.pem)" = "root 644" ] ||
  fail "the canary's trust policy: $(ls -l remote/site1/etc/loadwright 2>&1)"
python3 - "$work/remote/site1/tavo-update.log" "$fingerprint" <<'PY' || fail "the canary's run record"
import json, sys
events = [json.loads(line) for line in open(sys.argv[1])]
package = [e for e in events if e["event"] == "package"][0]
assert package["signed_by"] == sys.argv[2], package
assert [e["outcome"] for e in events if e["event"] == "done"] == [0, 0], events
PY
cp rollout.out "$root/build/artifacts/ansible-rollout.out" 2>/dev/null || true

finish
echo "loadwright.fleet: all checks passed"
