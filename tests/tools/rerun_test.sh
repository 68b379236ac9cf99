#!/usr/bin/env bash
# usage: rerun_test.sh TVF TAVO-DEVSIM [RUNNER] TAVO-UPDATE
# Re-runs that write only what the site's record says is missing, from
# outside, in the build under test: --skip-written over runs, packages,
# interrupted devices and damaged records; two runs on one record; retries;
# the failure threshold; `history` over several runs and sites; the JUnit and
# metrics files read by parsers of their own. Addresses 127.0.24.x.
set -u
tvf=$1; devsim=$2; shift 2
update=("$@")
. "$(dirname "$0")/../support/tool_test.sh"

run() {  # run EXPECTED ARGS...: stdout in out.txt, stderr in err.txt
  local expected=$1; shift
  "${update[@]}" "$@" >out.txt 2>err.txt
  local status=$?
  tr -d '\r' <out.txt >o && mv o out.txt; tr -d '\r' <err.txt >e && mv e err.txt
  [ "$status" = "$expected" ] || { fail "tavo-update $* exited $status, expected $expected"; cat out.txt err.txt; }
}
says() { grep -q -- "$1" "${2:-out.txt}" || fail "expected '$1' in ${2:-out.txt}: $(cat "${2:-out.txt}")"; }
sessions() { grep -c ': connected' "$1"; }

head -c 20000 /dev/urandom >soft.bin
"$tvf" build -o pkg.tvf --software soft.bin --version 6.0 --date "2026-12-17 09:00:00" >/dev/null
"$tvf" build -o other.tvf --software pkg.tvf --version 6.1 --date "2026-12-17 09:00:00" >/dev/null

# A first run with one device refused; the re-run writes only that one; a third writes nothing.
sim good.log --listen 127.0.24.1-3 --expect pkg.tvf
sim bad.log --listen 127.0.24.4 --expect pkg.tvf --ng file:TAVO
fleet=(127.0.24.1 127.0.24.2 127.0.24.3 127.0.24.4)
run 3 -q --skip-written --log site.log pkg.tvf "${fleet[@]}"
stop_sims
sim good.log --listen 127.0.24.1-3 --expect pkg.tvf
sim mended.log --listen 127.0.24.4 --expect pkg.tvf
run 0 --skip-written --log site.log pkg.tvf "${fleet[@]}"
cp out.txt rerun.txt
says "127.0.24.1 already written (run "
says "1 of 4 written, 3 already written, 0 failed"
for d in 127.0.24.1 127.0.24.2 127.0.24.3; do grep -q "^$d already written" out.txt || fail "$d not skipped"; done
run 0 --json --skip-written --log site.log pkg.tvf "${fleet[@]}"
json_check out.txt "events[-1]['skipped'] == 4 and events[-1]['written'] == 0"
json_check out.txt "all(e.get('skipped') is True and e['outcome'] == 0 and e['message'].startswith('already written (run ') for e in events if e['event'] == 'done')"
# Without --skip-written every device is written, as always.
run 0 -q --log site.log pkg.tvf 127.0.24.1
stop_sims
[ "$(sessions good.log)" = 2 ] || fail "the skipped devices were connected to: $(sessions good.log) sessions"
[ "$(sessions mended.log)" = 2 ] || fail "the mended device: $(sessions mended.log) sessions"

# Another package is written, not skipped; so is a device whose last write failed or was interrupted.
sim other.log --listen 127.0.24.1-4 --expect other.tvf
run 0 -q --skip-written --log site.log other.tvf 127.0.24.1
run 0 -q --skip-written --log site.log --safeboot other.tvf 127.0.24.1
stop_sims
[ "$(sessions other.log)" = 4 ] || fail "another package or other commands were skipped: $(sessions other.log) sessions"
run_name=$(python3 -c "import json; print([json.loads(l) for l in open('site.log')][0]['run'])")
sha=$(sha256sum pkg.tvf | cut -d' ' -f1)
record() {  # record FILE LINES...: a record of a run that wrote pkg.tvf, then the lines given
  local file=$1; shift
  { printf '{"event":"package","run":"r1","time":"2026-12-17T08:00:00.000Z","sha256":"%s","commands":"VER UP","version":"6.0"}\n' "$sha"
    printf '{"event":"done","run":"r1","time":"2026-12-17T08:00:01.000Z","address":"127.0.24.5","outcome":0,"message":"ok"}\n'
    printf '{"event":"done","run":"r1","time":"2026-12-17T08:00:01.000Z","address":"127.0.24.6","outcome":0,"message":"ok"}\n'
    printf '%s\n' "$@"; } >"$file"
}
record interrupted.log \
  '{"event":"package","run":"r2","time":"2026-12-17T08:10:00.000Z","sha256":"'"$sha"'","commands":"VER UP"}' \
  '{"event":"done","run":"r2","time":"2026-12-17T08:10:05.000Z","address":"127.0.24.6","outcome":-1,"interrupted":true,"message":"interrupted during TAVO"}'
sim rest.log --listen 127.0.24.5-6 --expect pkg.tvf
cp interrupted.log rerun.log
run 0 --json --skip-written --log rerun.log pkg.tvf 127.0.24.5 127.0.24.6
json_check out.txt "[e['address'] for e in events if e['event'] == 'done' and not e.get('skipped')] == ['127.0.24.6']"

# The record is outside input: junk, a cut last line, a 10 MB line, NUL bytes
# are skipped, said once; a device is skipped only on whole events.
record junk.log 'not json at all' '{"event":"done","run":"r1","time":"2026-12-17T09:00:00.000Z","address":"127.0.24.5","outc'
python3 -c "import sys; sys.stdout.write('{\"x\":\"' + 'y' * (10 << 20) + '\"}\n' + 'a\0b\n')" >>junk.log
printf '{"event":"done","run":"r1","time":"2026-12-17T09:00:00.000Z","address":"127.0.24.6","outcome":3' >>junk.log
run 0 --json --skip-written --log junk.log pkg.tvf 127.0.24.5 127.0.24.6
says "5 lines of 8 skipped, not whole events of the record (the first: line 4)" err.txt
json_check out.txt "all(e.get('skipped') is True for e in events if e['event'] == 'done')"
: >empty.log
run 0 --json --skip-written --log empty.log pkg.tvf 127.0.24.5
json_check out.txt "events[-1]['written'] == 1 and events[-1]['skipped'] == 0"
stop_sims

# Two runs on one record: the second waits for the first (or says it cannot)
# and never decides by a record the first still writes. The device holds each
# component (programming for 8 s): the first run still writes when the second
# starts, however slowly a program starts here.
sim slow.log --listen 127.0.24.7 --expect pkg.tvf --program-ms 8000
"${update[@]}" -q --skip-written --log shared.log pkg.tvf 127.0.24.7 >first.out 2>&1 &
first=$!
wait_for slow.log ': connected' || fail "the first run on the shared record never reached its device"
run 2 -q --skip-written --lock-wait 0.2 --log shared.log pkg.tvf 127.0.24.7
says "another run is writing shared.log: waiting up to 0.2 s" err.txt
says "nothing was sent" err.txt
run 0 --json --skip-written --lock-wait 60 --log shared.log pkg.tvf 127.0.24.7
wait $first || fail "the first run on the shared record: $(cat first.out)"
json_check out.txt "[e.get('skipped') for e in events if e['event'] == 'done'] == [True]"
stop_sims
[ "$(sessions slow.log)" = 2 ] || fail "a device was written by both runs: $(sessions slow.log) sessions"

# Retries: a device that starts answering once the first attempt found nobody
# is written; by default only an attempt that reached nothing is tried again;
# --retry-any tries the rest.
(wait_for late.record '"event":"done"'; exec "$devsim" --listen 127.0.24.8 --expect pkg.tvf >late.log 2>&1) &
late=$!
run 0 --json --retries 4 --retry-wait 1 --log late.record pkg.tvf 127.0.24.8
json_check out.txt "[e['outcome'] for e in events if e['event'] == 'done'][-1] == 0 and len([e for e in events if e['event'] == 'done']) >= 2"
json_check out.txt "[e['attempt'] for e in events if e['event'] == 'done'] == list(range(1, len([e for e in events if e['event'] == 'done']) + 1))"
kill $late 2>/dev/null; wait $late 2>/dev/null
sim once.log --listen 127.0.24.9 --expect pkg.tvf --ng file:TAVO --faults-for 1
run 3 --json --retries 2 --retry-wait 0 pkg.tvf 127.0.24.9
json_check out.txt "[e['outcome'] for e in events if e['event'] == 'done'] == [8]"
stop_sims
sim once.log --listen 127.0.24.9 --expect pkg.tvf --ng file:TAVO --faults-for 1
run 0 --json --retries 2 --retry-wait 0 --retry-any pkg.tvf 127.0.24.9
json_check out.txt "[(e['outcome'], e['attempt']) for e in events if e['event'] == 'done'] == [(8, 1), (0, 2)]"
for bad in "--retries -1" "--retries x" "--retry-wait nan" "--retry-wait -1" "--max-failed 101" "--max-failed nan"; do
  # shellcheck disable=SC2086
  run 2 $bad pkg.tvf 127.0.24.9
done
run 2 --skip-written pkg.tvf 127.0.24.9
stop_sims

# The failure threshold: 20 devices, half refusing; no device starts once more
# than 30% of at least 6 ended have failed.
sim half.log --listen 127.0.24.101-110 --expect pkg.tvf
twenty=()
for i in $(seq 1 10); do twenty+=("127.0.24.$((100 + i))" "127.0.24.$((120 + i))"); done
run 3 --json -j 2 --max-failed 30 --min-attempted 6 --junit run.xml --metrics run.prom pkg.tvf "${twenty[@]}"
json_check out.txt "events[-1]['stopped'] == 'failure threshold' and events[-1]['not_started'] > 0"
json_check out.txt "all(e['message'] == 'not started: failure threshold' for e in events if e['event'] == 'done' and e.get('started') is False)"
json_check out.txt "6 <= len([e for e in events if e['event'] == 'done' and e.get('started') is not False]) <= 9"
stop_sims
# The reports: JUnit by Python's XML parser, the metrics by a parser of the text format.
python3 - run.xml run.prom <<'PY' || fail "the JUnit or metrics file"
import re, sys, xml.etree.ElementTree as ET
suites = ET.parse(sys.argv[1]).getroot()
suite = suites.find("testsuite")
cases = suite.findall("testcase")
assert len(cases) == 20 and int(suite.get("tests")) == 20, len(cases)
failures = [c for c in cases if c.find("failure") is not None]
skipped = [c for c in cases if c.find("skipped") is not None]
assert int(suite.get("failures")) == len(failures) > 0 and int(suite.get("skipped")) == len(skipped) > 0
assert all(c.find("failure").get("message").startswith("3 ") for c in failures)
assert all(float(c.get("time")) >= 0 for c in cases) and cases[0].get("name") == "127.0.24.101"
samples, types = {}, {}
for line in open(sys.argv[2]):
    line = line.rstrip("\n")
    if line.startswith("# TYPE "):
        _, _, name, kind = line.split(" ")
        types[name] = kind
        continue
    if line.startswith("#") or not line:
        continue
    m = re.fullmatch(r'([a-z_]+)(\{state="([a-z_]+)"\})? (\S+)', line)
    assert m, line
    assert m.group(1) in types, line
    samples[(m.group(1), m.group(3))] = float(m.group(4))
assert samples[("loadwright_devices", "written")] + samples[("loadwright_devices", "failed")] + \
    samples[("loadwright_devices", "not_started")] + samples[("loadwright_devices", "skipped")] == 20
assert samples[("loadwright_devices", "not_started")] > 0 and samples[("loadwright_run_seconds", None)] > 0
assert samples[("loadwright_last_run_timestamp_seconds", None)] > 1.7e9
assert samples[("loadwright_last_success_timestamp_seconds", None)] == 0
PY
ls run.xml.* run.prom.* >/dev/null 2>&1 && fail "a report's temporary file was left: $(ls)"

# history: several runs of two sites read as one, in address order; a device
# that failed after its last success says so.
run 0 history site.log interrupted.log
cp out.txt history.txt
head -n 1 out.txt | grep -q "^address .*attempts .*failures .*last attempt .*last success" || fail "history's header: $(head -n 1 out.txt)"
grep -q "^127.0.24.4 .* written " out.txt || fail "history of 127.0.24.4: $(cat out.txt)"
grep -q "^127.0.24.6 .* failed since " out.txt || fail "history of 127.0.24.6: $(cat out.txt)"
[ "$(cut -d' ' -f1 out.txt | tail -n +2 | tr '\n' ' ')" = "127.0.24.1 127.0.24.2 127.0.24.3 127.0.24.4 127.0.24.5 127.0.24.6 " ] ||
  fail "history's order: $(cut -d' ' -f1 out.txt)"
run 0 history --json --address 127.0.24.4 --address 127.0.24.6 site.log interrupted.log
json_check out.txt "[e['address'] for e in events] == ['127.0.24.4', '127.0.24.6']"
json_check out.txt "events[0]['attempts'] == 2 and events[0]['failures'] == 1 and events[0]['last_success']['sha256'] == '$sha' and events[0]['last_attempt']['outcome'] == 0"
json_check out.txt "events[1]['last_attempt']['outcome'] == -1 and events[1]['last_success']['run'] == 'r1' and events[1]['last_success']['version'] == '6.0'"
run 0 history --help
run 2 history
run 2 history no-such.log
run 2 history --address 127.0.24.999 site.log
[ -n "$run_name" ] || fail "no run in site.log"

finish
