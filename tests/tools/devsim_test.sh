#!/usr/bin/env bash
# usage: devsim_test.sh [RUNNER] TAVO-DEVSIM
# The simulator's command line: its help, usage errors,
# the loopback rule, a stop mid-programming, and a run that ends by itself.
set -u
devsim=("$@")
runner=""
[ $# -gt 1 ] && runner=$1
. "$(dirname "$0")/../support/tool_test.sh"

# The help is made from the options the parser declares.
out=$("${devsim[@]}" --help 2>&1); status=$?
[ $status -eq 0 ] || fail "--help exited $status"
grep -q -- "--idle-ms N" <<<"$out" || fail "--help does not give the idle limit"

out=$("${devsim[@]}" --listen 198.51.100.7 --sessions 1 2>&1); status=$?
[ $status -eq 2 ] || fail "non-loopback address exited $status"
grep -q "not a loopback address" <<<"$out" || fail "non-loopback message: $out"

out=$("${devsim[@]}" --frobnicate 2>&1); status=$?
[ $status -eq 2 ] || fail "unknown flag exited $status"

out=$("${devsim[@]}" --expect absent.tvf 2>&1); status=$?
[ $status -eq 2 ] || fail "missing package exited $status"
grep -q "File open error" <<<"$out" || fail "missing package message: $out"

out=$("${devsim[@]}" --refuse --sessions 2 2>&1); status=$?
[ $status -eq 2 ] || fail "--refuse --sessions exited $status"
grep -q "has no end" <<<"$out" || fail "--refuse --sessions message: $out"

# --refuse listens nowhere and runs until stopped, however long no one connects.
"${devsim[@]}" --listen 127.0.5.24-25 --refuse >refuse.log 2>&1 &
pid=$!
wait_for refuse.log "refusing connections on 127.0.5.25" || fail "--refuse said: $(cat refuse.log)"
sleep 1
kill -0 $pid 2>/dev/null || fail "--refuse ended by itself: $(cat refuse.log)"
signal=TERM; [ -z "$runner" ] || signal=INT
kill -$signal "$(program_pid $pid "tavo-devsim.exe --listen 127.0.5.24-25")"
ended_within $pid 20 || fail "--refuse still running 20 s after SIG$signal"
wait $pid; status=$?
[ $status -eq 0 ] || fail "--refuse stopped with $status"
grep -q "served 0 sessions" refuse.log || fail "--refuse's last line: $(cat refuse.log)"

# Stopped mid-programming (SIGTERM natively; under Wine the console's Ctrl+C,
# SIGINT to the .exe): it says "stopped", never WRITE OK, and ends within the
# second the README promises (a hang is caught at twenty times that, which a
# busy machine never reaches).
"${devsim[@]}" --listen 127.0.5.20 --program-ms 20000 >stop.log 2>&1 &
pid=$!
wait_for stop.log listening
exec 3<>/dev/tcp/127.0.5.20/35600
printf 'VSTR VER UP START\r\n12345678' >&3
wait_for stop.log "programming for" || fail "the simulator never started programming: $(cat stop.log)"
signal=TERM; [ -z "$runner" ] || signal=INT
start=$(date +%s%N)
kill -$signal "$(program_pid $pid "tavo-devsim.exe --listen 127.0.5.20")"
ended_within $pid 20 || fail "still running 20 s after SIG$signal"
elapsed=$(( ($(date +%s%N) - start) / 1000000 ))
wait $pid
exec 3>&-
[ "$elapsed" -lt 20000 ] || fail "SIG$signal took $elapsed ms"
grep -q "stopped" stop.log || fail "no \"stopped\" in the log: $(cat stop.log)"
grep -q "WRITE OK" stop.log && fail "WRITE OK sent after SIG$signal"

# --out names in any language are the names on disk (wide calls on Windows).
"${devsim[@]}" --listen 127.0.5.21 --out "日本/記録😀" --sessions 1 >sim.log 2>&1 &
pid=$!
wait_for sim.log listening
exec 3<>/dev/tcp/127.0.5.21/35600
printf 'VSTR VER UP START\r\n12345678' >&3
wait_for sim.log kept
exec 3>&-
wait $pid
[ -f "日本/記録😀/VSTR.bin" ] || fail "--out in a Unicode folder: $(ls -R) $(cat sim.log)"

# --out never writes where another user could point it (the door as root,
# nobody the other user): a folder anyone may write (0777, not sticky) or that
# is nobody's is refused at the start with one line naming it; in a folder
# that passes, a link at a file's or a device folder's name, or a dangling
# one, is not followed (in a sticky one, nobody's links: the system's own
# guard may refuse them first). Under Wine the same links are refused by where the
# name leads (the folders' owners and modes are not looked at on Windows).
# Each row: a fresh folder `o`, set up as said, then two sessions (VSTR with
# VER UP and with BACK UP) against the simulator serving --out o.
printf 'root only' >secret && chmod 600 secret
chmod 711 "$work"  # nobody may reach the folders below, and no further
unix=1; [ -z "$runner" ] || unix=0
nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
if [ $unix -eq 1 ] && ! "${nobody[@]}" true 2>/dev/null; then
  skip "setpriv cannot run as nobody here: the folders another user may write are not tried"
  unix=0
fi
# name       unix  status  what the simulator says
while read -r name only status said; do
  [ "$only" = 0 ] || [ $unix -eq 1 ] || continue
  rm -rf o planted "$work/made-through-link" && mkdir o && chmod 755 o
  listen=127.0.5.22
  case $name in
    open-folder) chmod 777 o ;;
    nobodys-folder) chown 65534:65534 o ;;
    planted-links|planted-by-nobody)
      if [ $name = planted-by-nobody ]; then chmod 1777 o; as=("${nobody[@]}"); else as=(); fi
      "${as[@]}" ln -s "$work/secret" o/VSTR.bin
      "${as[@]}" ln -s "$work/made-through-link" o/VSTR-backup.bin ;;
    planted-folder)
      mkdir planted && ln -s "$work/planted" o/127.0.5.23
      listen=127.0.5.22-23 ;;
  esac
  "${devsim[@]}" --listen $listen --out o --sessions 2 >out.log 2>&1 &
  pid=$!
  if [ "$status" = 0 ]; then
    wait_for out.log listening || fail "$name: the simulator did not start: $(cat out.log)"
    n=0
    for command in 'VSTR VER UP START' 'VSTR BACK UP START'; do
      n=$((n + 1))
      exec 3<>/dev/tcp/127.0.5.22/35600
      printf '%s\r\n12345678' "$command" >&3
      for _ in $(seq 600); do [ "$(grep -c 'sent "FILE' out.log)" -ge $n ] && break; sleep 0.05; done
      exec 3>&-
    done
  fi
  ended_within $pid 30 || fail "$name: the simulator did not end: $(cat out.log)"
  wait $pid; got=$?
  [ $got -eq "$status" ] || fail "$name: the simulator exited $got, expected $status: $(cat out.log)"
  grep -qF -- "${said//_/ }" out.log || fail "$name: no \"${said//_/ }\": $(cat out.log)"
  [ "$(cat secret)" = "root only" ] || fail "$name: the root-only file was written: $(cat secret)"
  [ ! -e "$work/made-through-link" ] || fail "$name: a file was made through a dangling link"
  [ -z "$(ls planted 2>/dev/null)" ] || fail "$name: files were kept in the folder a link named: $(ls planted)"
  [ $name != control ] || [ "$(cat o/VSTR.bin o/VSTR-backup.bin)" = 1234567812345678 ] ||
    fail "control: the components were not kept: $(ls -l o) $(cat out.log)"
done <<'ROWS'
control            0  0  kept
open-folder        1  2  tavo-devsim:_refusing_to_write_into_o:_it_may_be_written_by_others_(mode_0777)
nobodys-folder     1  2  tavo-devsim:_refusing_to_write_into_o:_it_is_owned_by_nobody_(uid_65534),_neither_you_nor_root
planted-links      0  0  VSTR-backup.bin:_it_is_a
planted-by-nobody  1  0  could_not_write
planted-folder     0  2  127.0.5.23:_it_
ROWS

finish
