#!/usr/bin/env bash
# usage: record_doors_test.sh TVF TAVO-DEVSIM TAVO-UPDATE
# The files tavo-update and tvf write, where another local user (nobody)
# tries to bend them while root runs the tools: links and dangling links at
# the record and at every report, a record nobody wrote, a reader of the
# record holding a lock, an interrupt while a run waits for the lock; each
# beside the control that works. Then the record rotated by Debian's own
# logrotate while a run writes it, with a second run started before and
# after the rotation, and `history` over the rotated pair. Natively, as
# root. Addresses 127.0.71.x and 127.0.72.x.
set -u
tvf=$1; devsim=$2; update=$3
example=$(cd "$(dirname "$0")/../../packaging" && pwd)/logrotate.example
. "$(dirname "$0")/../support/tool_test.sh"

nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
if [ "$(id -u)" != 0 ] || ! "${nobody[@]}" /usr/bin/python3 -c "" 2>/dev/null; then
  skip "not root, or setpriv cannot become nobody (with Debian's python3): the doors are not tried"
  finish
fi
chmod 711 "$work"
mkdir -m 755 sound
mkdir open && chmod 0777 open  # the other user's playground: writable by all, not sticky
printf 'secret\n' >secret && chmod 600 secret
head -c 20000 /dev/urandom >soft.bin
"$tvf" build -o pkg.tvf --software soft.bin --version 6.0 --date "2026-12-17 09:00:00" >/dev/null
sha=$(sha256sum pkg.tvf | cut -d' ' -f1)
sim sim.log --listen 127.0.71.1 --expect pkg.tvf

run() {  # run EXPECTED ARGS...: tavo-update as root; stdout in out.txt, stderr in err.txt
  local expected=$1; shift
  "$update" "$@" >out.txt 2>err.txt
  local status=$?
  [ "$status" = "$expected" ] || fail "tavo-update $* exited $status, expected $expected: $(cat err.txt)"
}
says() { grep -q -- "$1" "${2:-err.txt}" || fail "expected '$1' in ${2:-err.txt}: $(cat "${2:-err.txt}")"; }
sessions() { grep -c ': connected' sim.log; }
secret_kept() { [ "$(cat secret)" = secret ] || fail "$1: the root-only file was written: $(head -c 200 secret)"; }
# A record that says 127.0.71.1 holds pkg.tvf.
forged() {
  printf '{"event":"package","run":"f00df00df00df00d","time":"2026-12-17T08:00:00.000Z","sha256":"%s","commands":"VER UP"}\n' "$sha"
  printf '{"event":"done","run":"f00df00df00df00d","time":"2026-12-17T08:00:01.000Z","address":"127.0.71.1","outcome":0,"message":"ok"}\n'
}

# The record's doors: NAME|SETUP (as root, in $work)|LOG|EXPECTED|WORDS. A
# case that is refused says why and connects to nothing.
while IFS='|' read -r name setup log expected words; do
  rm -rf sound/* open/* && sed -i 's/.*/secret/' secret
  eval "$setup"
  before=$(sessions)
  run "$expected" -q --skip-written --log "$log" pkg.tvf 127.0.71.1
  [ -z "$words" ] || says "$words"
  secret_kept "$name"
  if [ "$expected" = 2 ]; then
    [ "$(sessions)" = "$before" ] || fail "$name: a refused record let a device be written"
    says "nothing was sent"
  fi
done <<'CASES'
control: a record made in a folder of root's own|:|sound/site.log|0|
the link, in a folder others may write|"${nobody[@]}" ln -s "$work/secret" open/site.log|open/site.log|2|its folder open may be written by others (mode 0777)
the link, in a sound folder|ln -s "$work/secret" sound/site.log|sound/site.log|2|it is a symbolic link
the dangling link|ln -s "$work/sound/planted" sound/site.log|sound/site.log|2|it is a symbolic link
the forged record, nobody's|forged >sound/site.log; chown nobody sound/site.log|sound/site.log|2|it is owned by nobody (uid 65534), neither you nor root
control: the same record, root's, is the site's memory|forged >sound/site.log; chmod 644 sound/site.log|sound/site.log|0|
the forged record, in a folder others may write|forged >open/site.log; chown nobody open/site.log|open/site.log|2|its folder open
a record its group may write|forged >sound/site.log; chmod 664 sound/site.log|sound/site.log|2|it may be written by its group (mode 0664)
a lock file others may open|: >sound/site.log; install -m 644 /dev/null sound/site.log.lock|sound/site.log|2|its lock file site.log.lock may be opened by others
CASES
[ ! -e sound/planted ] || fail "the dangling link made its target"
# The control's files: the record 0640, its lock file 0600, both root's.
rm -rf sound/*
run 0 -q --log sound/site.log pkg.tvf 127.0.71.1
[ "$(stat -c '%a %U' sound/site.log sound/site.log.lock | tr '\n' ' ')" = "640 root 600 root " ] ||
  fail "the record and its lock file: $(stat -c '%n %a %U' sound/site.log*)"
# A dry run refuses what a run would, and makes nothing.
"${nobody[@]}" ln -s "$work/secret" open/site.log
run 2 --check --skip-written --log open/site.log pkg.tvf 127.0.71.1
says "its folder open may be written by others"
run 2 --check --log open/new.log pkg.tvf 127.0.71.1
[ ! -e open/new.log ] || fail "a dry run made a record"

# A reader of the record (nobody may read it: 0644) holds a read lock on it
# and tries the lock file: root's runs go on, with and without --skip-written.
# Beside it, the control: a lock held by root on the lock file holds a run off.
chmod 644 sound/site.log
"${nobody[@]}" /usr/bin/python3 -c '
import fcntl, os, sys, time
f = open("sound/site.log")
fcntl.lockf(f, fcntl.LOCK_SH, 0, 0)
try:
    open("sound/site.log.lock")
    print("opened the lock file")
except OSError:
    pass
open("open/reader.ready", "w").close()
time.sleep(60)' >reader.out 2>&1 &
reader=$!
wait_for_file() { for _ in $(seq 1200); do [ -e "$1" ] && return 0; sleep 0.05; done; return 1; }
wait_for_file open/reader.ready || fail "the reader never held its lock: $(cat reader.out)"
[ -s reader.out ] && fail "nobody: $(cat reader.out)"
for how in "--skip-written" ""; do
  # shellcheck disable=SC2086
  run 0 -q $how --lock-wait 2 --log sound/site.log pkg.tvf 127.0.71.1
done
kill "$reader"; wait "$reader" 2>/dev/null
python3 -c '
import fcntl, time
f = open("sound/site.log.lock", "r+")
fcntl.lockf(f, fcntl.LOCK_EX, 1, 0)
open("holder.ready", "w").close()
time.sleep(60)' &
holder=$!
wait_for_file holder.ready || fail "the control's lock was never held"
for how in "--skip-written" ""; do
  # shellcheck disable=SC2086
  run 2 -q $how --lock-wait 0.3 --log sound/site.log pkg.tvf 127.0.71.1
  says "another run still writes sound/site.log after 0.3 s: nothing was sent"
done
# Ctrl+C while a run waits for the lock ends it at once, with or without --skip-written.
for how in "--skip-written" ""; do
  # shellcheck disable=SC2086
  "$update" -q $how --lock-wait 600 --log sound/site.log pkg.tvf 127.0.71.1 >waiting.out 2>&1 &
  waiting=$!
  wait_for waiting.out "waiting up to 600 s" || fail "the run did not say it waits: $(cat waiting.out)"
  kill -INT "$waiting"
  ended_within "$waiting" 10 || fail "an interrupted lock wait ($how) went on"
  wait "$waiting"; status=$?
  [ "$status" = 130 ] || fail "an interrupted lock wait ($how) ended $status, not 130: $(cat waiting.out)"
done
kill "$holder"; wait "$holder" 2>/dev/null

# Every other file written: a link to a root-only file and a dangling link,
# planted by nobody in a folder others may write. Each file is made whole
# beside the name and renamed over it: the link is replaced, never followed.
"$update" history --json sound/site.log >/dev/null 2>&1
for door in junit metrics output tvf; do
  for link in "$work/secret" "$work/sound/planted-$door"; do
    rm -f open/*
    "${nobody[@]}" ln -s "$link" "open/$door.out"
    case $door in
      junit) run 0 -q --junit open/$door.out pkg.tvf 127.0.71.1 ;;
      metrics) run 0 -q --metrics open/$door.out pkg.tvf 127.0.71.1 ;;
      output) run 0 history --output open/$door.out sound/site.log ;;
      tvf) "$tvf" build -o open/$door.out --software soft.bin --version 6.0 --date "2026-12-17 09:00:00" >/dev/null ||
             fail "tvf build -o through a link" ;;
    esac
    [ -f "open/$door.out" ] && [ ! -L "open/$door.out" ] && [ "$(stat -c %U "open/$door.out")" = root ] ||
      fail "--$door over a link: $(ls -l open/)"
    secret_kept "--$door over a link"
    [ ! -e "$work/sound/planted-$door" ] || fail "--$door made the dangling link's target"
  done
done
stop_sims

# The record rotated by logrotate, as the package's example does it
# (create), and by copytruncate, while a run writes it: the run goes on in
# the new file, beginning it with its package event; a second run started
# before the rotation and one started after it wait for the first and then
# skip every device; `history` over the rotated pair reads one run.
command -v logrotate >/dev/null || { skip "logrotate is not installed (scripts/setup installs it)"; finish; }
for kind in create copytruncate; do
  for second in before after; do
    case_name="$kind, the second run started $second the rotation"
    rm -rf rot && mkdir -m 755 rot
    sed -e "s|/var/lib/loadwright/record.jsonl|$work/rot/site.log|" -e '/^ *\(weekly\|daily\|monthly\)/d' \
      -e "s/create .*/create 0640 root root/" "$example" >rot.conf
    [ $kind = copytruncate ] && sed -i 's/^\( *\)create .*/\1copytruncate/' rot.conf
    # The device programs each component for 3 s: the first run still writes when the rotation comes.
    sim slow.log --listen 127.0.72.1-2 --expect pkg.tvf --program-ms 3000
    "$update" -q --skip-written --log rot/site.log pkg.tvf 127.0.72.1 127.0.72.2 >first.out 2>&1 &
    first=$!
    wait_for rot/site.log '"event":"start"' || fail "$case_name: the first run never started"
    [ $second = before ] && { "$update" --json --skip-written --log rot/site.log pkg.tvf 127.0.72.1 127.0.72.2 >second.out 2>second.err &
                              second_run=$!; wait_for second.err "waiting up to" || fail "$case_name: the second run did not wait"; }
    logrotate -f -s rot.state rot.conf >rotate.out 2>&1 || fail "$case_name: logrotate: $(cat rotate.out)"
    [ -s rot/site.log.1 ] || fail "$case_name: nothing was rotated: $(ls -l rot)"
    [ $second = after ] && { "$update" --json --skip-written --log rot/site.log pkg.tvf 127.0.72.1 127.0.72.2 >second.out 2>second.err &
                             second_run=$!; }
    wait $first || fail "$case_name: the first run: $(cat first.out)"
    wait $second_run || fail "$case_name: the second run: $(cat second.out second.err)"
    stop_sims
    # Two devices, each written once: two components, two sessions each.
    [ "$(grep -c ': connected' slow.log)" = 4 ] || fail "$case_name: a device was written twice: $(grep -c ': connected' slow.log) sessions"
    json_check second.out "[e.get('skipped') for e in events if e['event'] == 'done'] == [True, True]"
    # Each file stands alone: the new one begins with the first run's package event.
    json_check rot/site.log "events[0]['event'] == 'package' and events[0].get('continued') is True and events[0]['run'] == [json.loads(l) for l in open('rot/site.log.1')][0]['run']"
    [ -e rot/site.log.lock ] && [ ! -e rot/site.log.lock.1 ] || fail "$case_name: the lock file was rotated: $(ls rot)"
    run 0 history --json rot/site.log.1 rot/site.log
    json_check out.txt "[(e['site'], e['state'], e['attempts']) for e in events] == [('site', 'written', 1)] * 2"
  done
done

finish
