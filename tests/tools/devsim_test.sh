#!/usr/bin/env bash
# usage: devsim_test.sh [RUNNER] TAVO-DEVSIM
# The simulator's command line: help for every option it takes, usage errors,
# the loopback rule, a stop mid-programming, and a run that ends by itself.
set -u
devsim=("$@")
runner=""
[ $# -gt 1 ] && runner=$1
parser=$(cd "$(dirname "$0")/../../tools/devsim" && pwd)/simulator.cpp
. "$(dirname "$0")/../support/tool_test.sh"

out=$("${devsim[@]}" --help 2>&1); status=$?
[ $status -eq 0 ] || fail "--help exited $status"
# Every option the parser compares an argument with is in the help.
options=$(grep -oE 'a == "--[a-z-]+"' "$parser" | grep -oE -- '--[a-z-]+' | sort -u)
[ "$(wc -l <<<"$options")" -gt 20 ] || fail "the options were not found in $parser: $options"
for flag in $options; do
  grep -q -- "$flag" <<<"$out" || fail "--help does not list $flag"
done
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

finish
