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
# The runner (Wine) of a Windows build: signals go to the program behind it.
runner=""
[ ${#update[@]} -eq 1 ] || runner=${update[0]}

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
json_check out.txt "all(e.get('skipped') is True and e['outcome'] == 0 for e in events if e['event'] == 'done')"
# Each skip names the run that wrote the device and when: the first run for
# three of them, the re-run for the one it mended.
json_check out.txt "(w := {r['address']: (r['run'], r['time']) for r in reversed([json.loads(l) for l in open('site.log')]) if r['event'] == 'done' and r['outcome'] == 0 and not r.get('skipped')}) and len(w) == 4 and len(set(run for run, _ in w.values())) == 2 and all(e['message'] == 'already written (run %s, %s)' % w[e['address']] and (e['written_run'], e['written_time']) == w[e['address']] for e in events if e['event'] == 'done')"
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
# Read meanwhile, its start with no end is the live run's: it may still be writing.
run 0 history --json shared.log
json_check out.txt "[(e['state'], e['may_hold_partial'], e['may_be_writing']) for e in events] == [('interrupted', True, True)]"
run 0 history shared.log
says "127.0.24.7  no end yet, a run holds the record: may hold a partial image"
run 2 -q --skip-written --lock-wait 0.2 --log shared.log pkg.tvf 127.0.24.7
says "another run is writing shared.log: waiting up to 0.2 s" err.txt
says "nothing was sent" err.txt
run 0 --json --skip-written --lock-wait 60 --log shared.log pkg.tvf 127.0.24.7
wait $first || fail "the first run on the shared record: $(cat first.out)"
json_check out.txt "[e.get('skipped') for e in events if e['event'] == 'done'] == [True]"
run 0 history --json shared.log
json_check out.txt "[(e['state'], e['may_be_writing']) for e in events] == [('written', False)]"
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

# The failure threshold: 20 devices, every other one refusing, one at a time;
# no device starts once more than 30% of at least 6 ended have failed: the
# sixth to end (three of six failed) is the last.
sim half.log --listen 127.0.24.101-110 --expect pkg.tvf
twenty=()
for i in $(seq 1 10); do twenty+=("127.0.24.$((100 + i))" "127.0.24.$((120 + i))"); done
run 3 --json -j 1 --max-failed 30 --min-attempted 6 --junit run.xml --metrics run.prom pkg.tvf "${twenty[@]}"
json_check out.txt "events[-1]['stopped'] == 'failure threshold' and events[-1]['not_started'] == 14 and events[-1]['written'] == 3"
json_check out.txt "all(e['message'] == 'not started: failure threshold' for e in events if e['event'] == 'done' and e.get('started') is False)"
json_check out.txt "len([e for e in events if e['event'] == 'done' and e.get('started') is not False]) == 6"
stop_sims
# The reports: JUnit by Python's XML parser, the metrics by a parser of the
# text format. They count the devices as the summary does: one not started
# is a failure; the suite's time is the run's start.
python3 - run.xml run.prom out.txt <<'PY' || fail "the JUnit or metrics file"
import json, re, sys, xml.etree.ElementTree as ET
events = [json.loads(line) for line in open(sys.argv[3])]
summary = events[-1]
suite = ET.parse(sys.argv[1]).getroot().find("testsuite")
cases = suite.findall("testcase")
assert len(cases) == 20 and int(suite.get("tests")) == 20, len(cases)
failures = [c for c in cases if c.find("failure") is not None]
assert int(suite.get("failures")) == len(failures) == summary["failed"] > summary["not_started"] > 0
assert int(suite.get("skipped")) == 0 and not [c for c in cases if c.find("skipped") is not None]
assert {c.find("failure").get("type") for c in failures} == {"outcome 3", "not started"}
assert all(c.find("failure").get("message") == "not started: failure threshold"
           for c in failures if c.find("failure").get("type") == "not started")
first_start = min(e["time"] for e in events if e["event"] == "start")
assert events[0]["time"][:19] <= suite.get("timestamp") <= first_start[:19], (suite.get("timestamp"), first_start)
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
    m = re.fullmatch(r'([a-z_]+)\{metrics_file="run"(,state="([a-z_]+)")?\} (\S+)', line)
    assert m, line
    assert m.group(1) in types, line
    samples[(m.group(1), m.group(3))] = float(m.group(4))
assert samples[("loadwright_devices", "written")] == summary["written"]
assert samples[("loadwright_devices", "failed")] + samples[("loadwright_devices", "not_started")] == summary["failed"]
assert samples[("loadwright_devices", "not_started")] == summary["not_started"] and samples[("loadwright_devices", "skipped")] == 0
assert samples[("loadwright_run_seconds", None)] > 0 and samples[("loadwright_last_run_timestamp_seconds", None)] > 1.7e9
assert samples[("loadwright_last_success_timestamp_seconds", None)] == 0
PY
ls run.xml.* run.prom.* >/dev/null 2>&1 && fail "a report's temporary file was left: $(ls)"

# The record tells the truth. A write slowed (--rate) and ended by SIGKILL
# mid-transfer leaves a start with no end: the device may hold part of the
# second package, so it holds neither. The next --skip-written run writes it
# whole, which settles it: a further run sends nothing. The control: a device
# the killed run wrote whole before the kill is never written again.
head -c 200000 /dev/urandom >big.bin
"$tvf" build -o b.tvf --software big.bin --version 7.0 --date "2026-12-17 09:00:00" >/dev/null
bsha=$(sha256sum b.tvf | cut -d' ' -f1)
sim killed.log --listen 127.0.24.40 --rate 40000
sim whole.log --listen 127.0.24.49
run 0 -q --log killed.record pkg.tvf 127.0.24.40
"${update[@]}" -q --skip-written --log killed.record b.tvf 127.0.24.40 127.0.24.49 >/dev/null 2>&1 &
writer=$!
wait_for killed.log 'session 3: command "TAVO' || fail "the second write never began: $(cat killed.log)"
wait_for killed.record '"address":"127.0.24.49","attempt":1,"components"' || fail "the control was not written: $(cat whole.log)"
sleep 0.2
kill -KILL "$(program_pid $writer 'tavo-update.*b.tvf')"; wait $writer 2>/dev/null
# Killed, not interrupted: the device's connection went with it, and no more is written.
ended_within $writer 20 || fail "the killed run still runs"
sleep 0.5
run 0 --json --check --skip-written --log killed.record pkg.tvf 127.0.24.40
json_check out.txt "[e['would_write'] for e in events if e['event'] == 'check'] == [True]"
run 0 history killed.record
says "127.0.24.40  interrupted: may hold a partial image"
run 0 history --json --sha256 "$(sha256sum pkg.tvf | cut -d' ' -f1)" --address 127.0.24.40 killed.record
json_check out.txt "events[0]['state'] == 'interrupted' and events[0]['may_hold_partial'] and not events[0]['may_be_writing'] and events[0]['holds'] is None and events[0]['would_write']"
stop_sims
sim rerun.log --listen 127.0.24.40 --listen 127.0.24.49 --expect b.tvf
for pass in first second; do
  run 0 --json --skip-written --log killed.record b.tvf 127.0.24.40 127.0.24.49
  skipped=$([ $pass = first ] && echo False || echo True)
  json_check out.txt "sorted((e['address'], bool(e.get('skipped'))) for e in events if e['event'] == 'done') == [('127.0.24.40', $skipped), ('127.0.24.49', True)]"
done
stop_sims
[ "$(sessions rerun.log)" = 2 ] || fail "re-runs after a killed write: $(sessions rerun.log) sessions, not the killed device's two components once"
run 0 history --json killed.record
json_check out.txt "[(e['address'], e['state'], e['attempts'], e['failures'], e['holds']['sha256']) for e in events] == [('127.0.24.40', 'written', 3, 1, '$bsha'), ('127.0.24.49', 'written', 1, 0, '$bsha')]"

# The record's order decides, not its clock: a run made with the clock a year
# ahead is outweighed by the one written after it.
sim clock.log --listen 127.0.24.41
run 0 -q --log clock.record pkg.tvf 127.0.24.41
sed -i 's/"2026-/"2027-/g' clock.record
run 0 -q --log clock.record b.tvf 127.0.24.41
run 0 --json --check --skip-written --log clock.record pkg.tvf 127.0.24.41
json_check out.txt "[e['would_write'] for e in events if e['event'] == 'check'] == [True]"
run 0 --json --skip-written --log clock.record b.tvf 127.0.24.41
json_check out.txt "events[-1]['skipped'] == 1"
stop_sims
[ "$(sessions clock.log)" = 4 ] || fail "the clock decided: $(sessions clock.log) sessions (two writes of two components)"

# By default only an attempt that reached nothing is retried: a device whose
# TAVO was written and whose FPGA connection was then refused is not written again.
"$tvf" build -o two.tvf --software soft.bin --fpga soft.bin --version 6.2 --date "2026-12-17 09:00:00" >/dev/null
sim half.log --listen 127.0.24.42 --sessions 1
run 3 --json --retries 2 --retry-wait 0 two.tvf 127.0.24.42
json_check out.txt "[(e['outcome'], e['reached']) for e in events if e['event'] == 'done'] == [(3, True)]"
stop_sims

# An interrupt (Ctrl+C, and natively SIGTERM, which Wine does not pass on as
# one) while a device waits for its retry: the attempt has its one done, no
# retry follows, and a person is told so; the record counts one attempt.
signals="INT TERM"
[ -z "$runner" ] || signals=INT
for signal in $signals; do
  rm -f waiting.record
  "${update[@]}" --log waiting.record --retries 3 --retry-wait 60 pkg.tvf 127.0.24.43 >waiting.out 2>&1 &
  writer=$!
  wait_for waiting.record '"retry_in"' || fail "no retry was awaited: $(cat waiting.out)"
  kill -$signal "$(program_pid $writer 'tavo-update.*127.0.24.43')"
  ended_within $writer 20 || fail "an interrupted retry wait hung"
  wait $writer; [ $? = 130 ] || fail "a retry wait ended by SIG$signal did not end 130"
  json_check waiting.record "[('retry_in' in e, e['attempt']) for e in events if e['event'] == 'done'] == [(True, 1)] and events[-1]['event'] == 'summary' and events[-1]['interrupted']"
  says "127.0.24.43 FAILED: 3 interrupted while waiting to try again (attempt 1: server connect error)" waiting.out
  run 0 history --json waiting.record
  json_check out.txt "[(e['attempts'], e['failures'], e['state']) for e in events] == [(1, 1, 'failed')]"
done

# A cut last line: the next run's lines are whole, and what it wrote is known.
sim cut.log --listen 127.0.24.44
run 3 -q --log cut.record pkg.tvf 127.0.24.45 127.0.24.44
truncate -s -7 cut.record
run 0 -q --log cut.record pkg.tvf 127.0.24.44
run 0 --json --skip-written --log cut.record pkg.tvf 127.0.24.44
json_check out.txt "events[-1]['skipped'] == 1"
says "1 line of " err.txt
stop_sims
# A record that begins with a byte-order mark: its first line counts.
record bom.log
{ printf '\xef\xbb\xbf'; cat bom.log; } >bom.record
run 0 --json --check --skip-written --log bom.record pkg.tvf 127.0.24.5
json_check out.txt "[e['would_write'] for e in events if e['event'] == 'check'] == [False]"

# A dry run fails where a real run would, before anything: a log, a report
# whose folder is missing; a real run says it of the reports before it writes.
run 2 --check --log no-such/site.log pkg.tvf 127.0.24.1
says "--log no-such/site.log cannot be written: its folder no-such is missing" err.txt
run 2 --check --junit no-such/run.xml pkg.tvf 127.0.24.1
run 2 --metrics no-such/run.prom pkg.tvf 127.0.24.1
says "--metrics no-such/run.prom cannot be written" err.txt
run 2 --metrics-label "bad name=x" --metrics m.prom pkg.tvf 127.0.24.1
run 2 --metrics-label site=north pkg.tvf 127.0.24.1

# Two runs' metrics in one textfile folder: no series in both files, and
# node-exporter reads them both.
mkdir textfile
sim m.log --listen 127.0.24.46-47
run 0 -q --metrics textfile/north.prom --metrics-label site=north pkg.tvf 127.0.24.46
run 0 -q --metrics textfile/south.prom pkg.tvf 127.0.24.47
stop_sims
python3 - textfile/north.prom textfile/south.prom <<'PY' || fail "two runs' metrics clash"
import sys
series = [set(l.split(" ")[0] for l in open(f) if l.strip() and not l.startswith("#")) for f in sys.argv[1:]]
assert not series[0] & series[1], series[0] & series[1]
assert 'loadwright_devices{metrics_file="north",site="north",state="written"}' in series[0], series[0]
PY
if command -v prometheus-node-exporter >/dev/null; then
  prometheus-node-exporter --web.listen-address=127.0.24.48:9100 --collector.disable-defaults --collector.textfile \
    --collector.textfile.directory="$work/textfile" >exporter.log 2>&1 &
  sims+=($!)
  python3 - <<'PY' || fail "node-exporter did not read both files: $(cat exporter.log)"
import time, urllib.request
for _ in range(200):
    try:
        text = urllib.request.urlopen("http://127.0.24.48:9100/metrics", timeout=5).read().decode()
        break
    except OSError:
        time.sleep(0.1)
assert "node_textfile_scrape_error 0" in text, text
assert 'loadwright_devices{metrics_file="north",site="north",state="written"} 1' in text, text
assert 'loadwright_devices{metrics_file="south",state="written"} 1' in text, text
PY
else
  skip "node-exporter is not installed (scripts/setup installs prometheus-node-exporter)"
fi

# history: a row a device of each site, even where two sites share addresses.
record north.log '{"event":"done","run":"r1","time":"2026-12-17T08:00:02.000Z","address":"127.0.24.7","outcome":3,"reached":false,"message":"server connect error"}'
record south.log '{"event":"done","run":"r1","time":"2026-12-17T08:00:02.000Z","address":"127.0.24.5","outcome":3,"reached":false,"message":"server connect error"}'
run 0 history north.log south.log
cp out.txt history.txt
head -n 1 out.txt | grep -q "^site  *address  *state  *attempts  *failures  *last attempt .*last success" || fail "history's header: $(head -n 1 out.txt)"
[ "$(tail -n +2 out.txt | awk '{print $1, $2}' | tr '\n' ';')" = "north 127.0.24.5;north 127.0.24.6;north 127.0.24.7;south 127.0.24.5;south 127.0.24.6;" ] ||
  fail "history's rows by site: $(cat out.txt)"
grep -q "^north  127.0.24.7  failed, not reached " out.txt || fail "a device nothing reached: $(cat out.txt)"
grep -q "^south  127.0.24.5  written " out.txt || fail "a failure that reached nothing: $(cat out.txt)"
mkdir -p a b; cp north.log a/site.log; cp south.log b/site.log
run 0 history --json --address 127.0.24.6 a/site.log b/site.log
json_check out.txt "[(e['site'], e['record'], e['address'], e['state']) for e in events] == [('a/site.log', 'a/site.log', '127.0.24.6', 'written'), ('b/site.log', 'b/site.log', '127.0.24.6', 'written')]"
run 0 history --json --address 127.0.24.4 --address 127.0.24.6 site.log interrupted.log
json_check out.txt "[(e['site'], e['address']) for e in events] == [('site', '127.0.24.4'), ('interrupted', '127.0.24.6')]"
json_check out.txt "events[0]['attempts'] == 2 and events[0]['failures'] == 1 and events[0]['last_success']['sha256'] == '$sha' and events[0]['last_attempt']['outcome'] == 0"
json_check out.txt "events[1]['state'] == 'interrupted' and events[1]['last_attempt']['outcome'] == -1 and events[1]['last_success']['run'] == 'r1' and events[1]['last_success']['version'] == '6.0'"
run 0 history --json --sha256 "$sha" --address 127.0.24.4 site.log
json_check out.txt "events[0]['would_write'] is False"
run 0 history --json --sha256 "$sha" --safeboot --address 127.0.24.4 site.log
json_check out.txt "events[0]['would_write'] is True"
run 0 history --help
says "  4  the rows could not all be written"
run 2 history
run 2 history no-such.log
while IFS='|' read -r address said; do
  run 2 history --address "$address" site.log
  [ "$(head -n 1 err.txt)" = "tavo-update history: $said" ] || fail "history --address $address: $(cat err.txt)"
done <<'ADDRESSES'
127.0.24.999|127.0.24.999: a part above 255
010.0.0.1|010.0.0.1: a part with a leading zero is ambiguous
255.255.255.255|255.255.255.255: not a device's address
site.log|not an IPv4 address: site.log
ADDRESSES
run 2 history --sha256 abc site.log
run 4 history --output no-such/fleet.json site.log
if [ -z "${runner:-}" ]; then  # Wine gives a program started with no standard output one of its own
  "${update[@]}" history site.log >&- 2>err.txt; [ $? = 4 ] || fail "history to a closed standard output did not end 4"
fi
[ -n "$run_name" ] || fail "no run in site.log"

# Refusals that only an ordinary user meets, met as one (nobody): a folder it
# may not write, a devices file it may not read.
nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
[ -n "$runner" ] || nobody_update=("$(reachable "${update[0]}")")
if [ -z "$runner" ] && "${nobody[@]}" test -x "${nobody_update[0]}"; then
  mkdir -p closed pub && chmod 755 closed pub && cp pkg.tvf site.log pub/ && chmod 644 pub/*
  printf '127.0.24.1\n' >pub/secret.txt && chmod 600 pub/secret.txt
  as_nobody() {  # as_nobody EXPECTED ARGS...: tavo-update as nobody; stderr in err.txt
    local expected=$1; shift
    "${nobody[@]}" "${nobody_update[@]}" "$@" >out.txt 2>err.txt
    local status=$?
    [ "$status" = "$expected" ] || fail "as nobody: tavo-update $* exited $status, expected $expected: $(cat err.txt)"
  }
  as_nobody 2 --check --log closed/site.log pub/pkg.tvf 127.0.24.1
  says "--log closed/site.log cannot be written: its folder closed: Permission denied" err.txt
  as_nobody 2 --check --junit closed/run.xml pub/pkg.tvf 127.0.24.1
  says "--junit closed/run.xml cannot be written: its folder closed: Permission denied" err.txt
  as_nobody 2 --check -f pub/secret.txt pub/pkg.tvf
  says "cannot read the devices file pub/secret.txt: Permission denied" err.txt
  as_nobody 4 history --output closed/fleet.json pub/site.log
  says "--output closed/fleet.json cannot be written" err.txt
else
  skip "nobody cannot run ${nobody_update[0]:-${update[0]}} here: the refusals an ordinary user meets are not tried"
fi

finish
