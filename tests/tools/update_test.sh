#!/usr/bin/env bash
# usage: update_test.sh TVF TAVO-DEVSIM [RUNNER] TAVO-UPDATE
# tavo-update against the simulator (a native one, also for the Windows
# build): one device, many, one failing among many, --stop-after, Ctrl+C, a
# damaged package, bad usage, and --json read by a real JSON parser.
# Addresses 127.0.13.x; the test runs in the suites' loopback namespace.
set -u
tvf=$1; devsim=$2; shift 2
update=("$@")
native=1; [ $# -gt 1 ] && native=0
. "$(dirname "$0")/../support/tool_test.sh"

# run EXPECTED ARGS...: the tool's stdout in out.txt, stderr in err.txt
run() {
  local expected=$1; shift
  "${update[@]}" "$@" >out.txt 2>err.txt
  local status=$?
  tr -d '\r' <out.txt >o && mv o out.txt; tr -d '\r' <err.txt >e && mv e err.txt
  [ "$status" = "$expected" ] || { fail "tavo-update $* exited $status, expected $expected"; cat out.txt err.txt; }
}

head -c 300000 /dev/urandom >soft.bin
head -c 200000 /dev/urandom >fpga.bin
"$tvf" build -o pkg.tvf --software soft.bin --fpga fpga.bin --version 5.0 --date "2026-12-16 10:00:00" >/dev/null
cp pkg.tvf expect.tvf

# One device, then many at once: every copy byte-identical.
sim one.log --listen 127.0.13.1-6 --expect expect.tvf --out rx
run 0 pkg.tvf 127.0.13.1
grep -q "127.0.13.1 .*The update was completed" out.txt || fail "one device: $(cat out.txt)"
printf '# the line\n\n127.0.13.3\n  127.0.13.4  \n' >devices.txt
run 0 --json --log events.log -j 3 pkg.tvf 127.0.13.2 -f devices.txt 127.0.13.5
json_check out.txt "events[-1]['event'] == 'summary' and events[-1]['written'] == 4 and events[-1]['failed'] == 0"
json_check out.txt "sorted(e['address'] for e in events if e['event'] == 'done') == ['127.0.13.2', '127.0.13.3', '127.0.13.4', '127.0.13.5']"
json_check out.txt "all([c['mark'] for c in e['components']] == ['ok', 'ok', 'ok'] and e['outcome'] == 0 and e['message'] == 'The update was completed.' for e in events if e['event'] == 'done')"
json_check events.log "len([e for e in events if e['event'] == 'done']) == 4"
for d in 127.0.13.1 127.0.13.2 127.0.13.3 127.0.13.4 127.0.13.5; do
  cmp -s rx/$d/TAVO.bin soft.bin && cmp -s rx/$d/FPGA.bin fpga.bin || fail "$d holds other bytes"
done

# A path from the root names a file, on Windows too (never a "/name" option).
run 0 --check "$work/pkg.tvf" 127.0.13.1
run 0 history "$work/events.log"
grep -q "^events  127.0.13.2 " out.txt || fail "history of $work/events.log: $(cat out.txt)"

# A log named in any language is that name on disk (the wide calls on Windows).
for name in café.log 日本.log 記録😀.log; do
  run 0 -q --log "$name" pkg.tvf 127.0.13.6
  [ -f "$name" ] && json_check "$name" "events[-1]['event'] == 'summary'" || fail "--log $name: $(ls)"
done

# Three runs at once sharing one log: every line of every run there, whole (8 tries).
sim shared.log --listen 127.0.15.1-192 --expect expect.tvf
for try in $(seq 8); do
  rm -f w.log
  runs=()
  for r in 0 1 2; do
    addresses=$(seq -f "127.0.15.%g" $((r * 64 + 1)) $((r * 64 + 64)))
    # shellcheck disable=SC2086
    "${update[@]}" -q -j 64 --log w.log pkg.tvf $addresses >/dev/null 2>"shared$r.err" &
    runs+=($!)
  done
  statuses=""
  for job in "${runs[@]}"; do wait "$job"; statuses="$statuses $?"; done
  [ "$statuses" = " 0 0 0" ] || fail "shared log, try $try: exits$statuses $(cat shared*.err)"
  json_check w.log "len(events) == 390 and sum(e['event'] == 'done' and e['outcome'] == 0 for e in events) == 192"
done
kill -TERM "${sims[-1]}"; wait "${sims[-1]}" 2>/dev/null

# One failing device among many: exit 3, its outcome and marks; the others written.
sim ng.log --listen 127.0.13.10 --expect expect.tvf --ng write-start:FPGA
run 3 --json pkg.tvf 127.0.13.6 127.0.13.10
json_check out.txt "[e for e in events if e.get('address') == '127.0.13.10' and e['event'] == 'done'][0]['outcome'] == 6"
json_check out.txt "[[c['mark'] for c in e['components']] for e in events if e.get('address') == '127.0.13.10' and e['event'] == 'done'][0] == ['ok', 'failed', 'pending']"
json_check out.txt "[e for e in events if e.get('address') == '127.0.13.6' and e['event'] == 'done'][0]['outcome'] == 0"
# Quiet, only the failed device is said, on standard error; the written one nowhere.
run 3 -q pkg.tvf 127.0.13.6 127.0.13.10
[ ! -s out.txt ] && [ "$(cat err.txt)" = "tavo-update: 127.0.13.10: TAVO update error" ] ||
  fail "-q with one device failed: $(cat out.txt err.txt)"

# --stop-after: no further device once K have failed (nobody listens on 127.0.13.2x).
run 3 --json -j 1 --stop-after 2 pkg.tvf 127.0.13.21 127.0.13.22 127.0.13.23 127.0.13.24
json_check out.txt "[e['outcome'] for e in events if e['event'] == 'done'] == [3, 3, -1, -1]"
json_check out.txt "[e.get('started', True) for e in events if e['event'] == 'done'] == [True, True, False, False]"

# A damaged package: exit 1, the window's message and the file's name, nothing sent.
cp pkg.tvf damaged.tvf
printf 'X' | dd of=damaged.tvf bs=1 seek=60000 conv=notrunc status=none
sim damaged.log --listen 127.0.13.30
run 1 damaged.tvf 127.0.13.30
grep -q "damaged.tvf: Data check sum error" err.txt || fail "damaged package message: $(cat err.txt)"
# A dry run checks without holding the package, by the same steps: its refusal is the run's, word for word.
head -c 46 pkg.tvf >small.tvf
for refused in damaged.tvf small.tvf absent.tvf; do
  run 1 $refused 127.0.13.30; mv err.txt written.err
  run 1 --check $refused 127.0.13.30
  cmp -s written.err err.txt || fail "--check $refused: $(cat err.txt), a run: $(cat written.err)"
done
# Stopped, the simulator counts what it served: nothing.
kill -TERM "${sims[-1]}"; wait "${sims[-1]}" 2>/dev/null
grep -q "served 0 sessions" damaged.log || fail "a damaged package reached the device: $(cat damaged.log)"

# Bad usage: exit 2.
run 2 pkg.tvf 127.0.13.256
run 2 pkg.tvf
run 2 --frobnicate pkg.tvf 127.0.13.1
run 2 pkg.tvf -f no-such-file.txt
run 2 pkg.tvf 127.0.13.1 127.0.13.1
run 0 --help
grep -q "exit status" out.txt || fail "--help has no exit statuses"
run 0 --version
grep -qE "^tavo-update [0-9]+\.[0-9]+\.[0-9]+$" out.txt || fail "--version: $(cat out.txt)"

# Ctrl+C mid-transfer: exit 130, the session closed at once, nothing reported written that was not.
# Under Wine, SIGINT to the .exe is the console's Ctrl+C.
runner=""
[ $native -eq 1 ] || runner=${update[0]}
sim slow.log --listen 127.0.13.40 --expect expect.tvf --rate 50000
"${update[@]}" --json pkg.tvf 127.0.13.40 >out.txt 2>err.txt &
pid=$!
# Interrupted once the device holds data it has not read yet: part of the image is out.
# More than a command line's worth, so that it is image data and not the command alone.
# This device's connection only: another test's on the same port could let the interrupt
# come while Wine is still starting the program, which then ends with 0 and nothing done.
for _ in $(seq 3000); do
  queued=$(ss -Htn state established 'src 127.0.13.40:35600' 2>/dev/null | awk '$1 > 1024 {print $1}' | head -1)
  [ -n "$queued" ] && break
  sleep 0.02
done
[ -n "$queued" ] || fail "no data reached the device before the interrupt"
kill -INT "$(program_pid $pid "tavo-update.exe --json pkg.tvf 127.0.13.40")"
# A hang, not a slow machine: an interrupt ends the run at once (sessions in flight close).
ended_within $pid 30 || fail "the interrupted run did not end within 30 s"
wait $pid; status=$?
[ $status -eq 130 ] || fail "interrupted run exited $status"
json_check out.txt "[e for e in events if e['event'] == 'done'][0].get('interrupted') is True"
json_check out.txt "'partial image' in [e for e in events if e['event'] == 'done'][0]['message']"
json_check out.txt "events[-1]['event'] == 'summary' and events[-1]['written'] == 0"
grep -q "WRITE OK" slow.log && fail "the device confirmed a write after the interrupt"

# --safeboot: the backup commands, the same bytes. --connect-wait: a device that
# never completes the connection (a listener whose backlog is full and that
# never accepts) is given up after the wait, outcome 3.
sim backup.log --listen 127.0.13.41 --expect expect.tvf --out rxb
run 0 --json --safeboot pkg.tvf 127.0.13.41
json_check out.txt "[e for e in events if e['event'] == 'package'][0]['commands'] == 'BACK UP'"
grep -q 'command "TAVO BACK UP START' backup.log || fail "--safeboot sent no BACK UP command: $(grep command backup.log)"
cmp -s rxb/TAVO-backup.bin soft.bin || fail "--safeboot: the device holds other bytes"
run 2 --connect-wait 0 pkg.tvf 127.0.13.42
run 2 --connect-wait nan pkg.tvf 127.0.13.42
python3 - <<'PY' &
import socket, time
listener = socket.socket()
listener.bind(("127.0.13.43", 35600))
listener.listen(0)
fillers = []
for _ in range(8):  # the backlog full: further handshakes are not answered
    s = socket.socket()
    s.setblocking(False)
    s.connect_ex(("127.0.13.43", 35600))
    fillers.append(s)
open("backlog-full", "w").close()
time.sleep(60)
PY
holder=$!
# Full when the listener's queue (Recv-Q) holds more than its backlog (Send-Q) allows.
backlog_full() { ss -Hltn 'src 127.0.13.43:35600' 2>/dev/null | awk '$2 > $3 {found=1} END {exit !found}'; }
for _ in $(seq 200); do [ -e backlog-full ] && backlog_full && break; sleep 0.05; done
backlog_full || fail "the listener's backlog never filled: $(ss -Hltn)"
run 3 --json --connect-wait 0.5 pkg.tvf 127.0.13.43
json_check out.txt "[(e['outcome'], e.get('reason')) for e in events if e['event'] == 'done'] == [(3, 'no answer to the connection within 0.5 s')]"
kill $holder 2>/dev/null; wait $holder 2>/dev/null

# Signed packages: written and recorded with the signer and the SHA-256;
# every refusal with its status and no connection; --check connects nowhere.
openssl ecparam -genkey -name prime256v1 -noout -out maker.key 2>/dev/null
openssl ec -in maker.key -pubout -out maker.pub 2>/dev/null
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out other.key 2>/dev/null
openssl pkey -in other.key -pubout -out other.pub
openssl genpkey -algorithm ed25519 -out ed.key && openssl pkey -in ed.key -pubout -out ed.pub
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out rsa.key 2>/dev/null && openssl pkey -in rsa.key -pubout -out rsa.pub
fingerprint=$(openssl pkey -pubin -in maker.pub -outform DER | sha256sum | cut -d' ' -f1)
digest=$(sha256sum pkg.tvf | cut -d' ' -f1)
openssl dgst -sha256 -sign maker.key -out pkg.tvf.sig pkg.tvf
sim signed.log --listen 127.0.13.50 --expect expect.tvf
run 0 --json --trusted-keys maker.pub pkg.tvf 127.0.13.50
json_check out.txt "[e for e in events if e['event'] == 'package'][0]['signed_by'] == '$fingerprint'"
json_check out.txt "[e for e in events if e['event'] == 'package'][0]['sha256'] == '$digest'"
json_check out.txt "all(e['time'].endswith('Z') and 'T' in e['time'] for e in events)"
json_check out.txt "[e for e in events if e['event'] == 'package'][0]['version'] == '5.0' and [e for e in events if e['event'] == 'package'][0]['build_date'] == '2026-12-16T10:00:00'"
# The dry run states the package (and its signer) as the run that wrote it did.
mv out.txt written.json
run 0 --json --check --trusted-keys maker.pub pkg.tvf 127.0.13.50
python3 - written.json out.txt <<'PY' || fail "--check states the package otherwise than the run: $(head -n 1 out.txt)"
import json, sys
fields = ("path", "version", "build_date", "sha256", "bytes", "signed_by")
stated = [[json.loads(line) for line in open(name) if line.strip()][0] for name in sys.argv[1:]]
assert [{k: e[k] for k in fields} for e in stated] == [{k: stated[0][k] for k in fields}] * 2, stated
PY
kill -TERM "${sims[-1]}"; wait "${sims[-1]}" 2>/dev/null

sim refused.log --listen 127.0.13.51 --expect expect.tvf
"$tvf" build -o other.tvf --software fpga.bin --version 5.0 --date "2026-12-16 10:00:00" >/dev/null
cp pkg.tvf.sig other.tvf.sig                      # a signature of another package
cp pkg.tvf unsigned.tvf
openssl dgst -sha256 -sign other.key -out by-other.sig pkg.tvf
: >empty.sig
head -c 30 pkg.tvf.sig >truncated.sig
head -c 72 /dev/urandom >garbage.sig
printf 'no key here\n' >nokey.pem
while read -r expected what args; do
  # shellcheck disable=SC2086
  run "$expected" $args 127.0.13.51
  [ "$what" = "-" ] || grep -q "${what//_/ }" err.txt || fail "refusal $args: $(cat err.txt)"
done <<'CASES'
1 no_signature_file --trusted-keys maker.pub unsigned.tvf
1 does_not_verify --trusted-keys maker.pub other.tvf
1 does_not_verify --trusted-keys maker.pub --signature by-other.sig pkg.tvf
1 is_empty --trusted-keys maker.pub --signature empty.sig pkg.tvf
1 does_not_verify --trusted-keys maker.pub --signature truncated.sig pkg.tvf
1 does_not_verify --trusted-keys maker.pub --signature garbage.sig pkg.tvf
2 cannot_read --trusted-keys missing.pem pkg.tvf
2 no_public_key --trusted-keys nokey.pem pkg.tvf
2 Ed25519 --trusted-keys ed.pub pkg.tvf
2 RSA --trusted-keys rsa.pub pkg.tvf
2 - --signature pkg.tvf.sig pkg.tvf
0 - --check --trusted-keys maker.pub pkg.tvf
0 - --check pkg.tvf
1 - --check damaged.tvf
2 - --check pkg.tvf 127.0.13.300
CASES
kill -TERM "${sims[-1]}"; wait "${sims[-1]}" 2>/dev/null
grep -q "served 0 sessions" refused.log || fail "a refused package or a dry run connected: $(cat refused.log)"

finish
echo "tavo-update: all checks passed"
