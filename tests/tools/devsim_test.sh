#!/usr/bin/env bash
# usage: devsim_test.sh [RUNNER] TAVO-DEVSIM
# The simulator's command line: help, usage errors, the loopback rule, and a
# run that ends by itself.
set -u
devsim=("$@")
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

out=$("${devsim[@]}" --help 2>&1); status=$?
[ $status -eq 0 ] || fail "--help exited $status"
for flag in --listen --expect --out --sessions --refuse --ng --skip --stall --garbage --long-line \
            --close-after --reset-after --zero-bytes --split --join --program-ms --any-address; do
  grep -q -- "$flag" <<<"$out" || fail "--help does not list $flag"
done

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
grep -q -- "--idle-ms N" <<<"$("${devsim[@]}" --help)" || fail "--help does not give the idle limit"

# SIGTERM stops it within a second, mid-programming, and it says "stopped", never WRITE OK.
if [ $# -eq 1 ]; then
  log=$(mktemp)
  "${devsim[@]}" --listen 127.0.5.20 --program-ms 20000 >"$log" 2>&1 &
  pid=$!
  for _ in $(seq 50); do grep -q listening "$log" && break; sleep 0.1; done
  exec 3<>/dev/tcp/127.0.5.20/35600
  printf 'VSTR VER UP START\r\n12345678' >&3
  for _ in $(seq 50); do grep -q "programming for" "$log" && break; sleep 0.1; done
  kill -TERM $pid
  start=$(date +%s%N)
  wait $pid
  elapsed=$(( ($(date +%s%N) - start) / 1000000 ))
  exec 3>&-
  [ "$elapsed" -lt 1000 ] || fail "SIGTERM took $elapsed ms"
  grep -q "stopped" "$log" || fail "no \"stopped\" in the log: $(cat "$log")"
  grep -q "WRITE OK" "$log" && fail "WRITE OK sent after SIGTERM"
  rm -f "$log"
fi

# --out names in any language are the names on disk (wide calls on Windows).
work=$(mktemp -d)
log=$work/sim.log
(cd "$work" && exec "${devsim[@]}" --listen 127.0.5.21 --out "日本/記録😀" --sessions 1 >"$log" 2>&1) &
pid=$!
for _ in $(seq 100); do grep -q listening "$log" && break; sleep 0.1; done
exec 3<>/dev/tcp/127.0.5.21/35600
printf 'VSTR VER UP START\r\n12345678' >&3
for _ in $(seq 100); do grep -q "kept" "$log" && break; sleep 0.1; done
exec 3>&-
wait $pid
[ -f "$work/日本/記録😀/VSTR.bin" ] || fail "--out in a Unicode folder: $(ls -R "$work") $(cat "$log")"
rm -rf "$work"

if [ "$failures" -ne 0 ]; then echo "$failures failure(s)"; exit 1; fi
echo "tavo-devsim: all checks passed"
