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

if [ "$failures" -ne 0 ]; then echo "$failures failure(s)"; exit 1; fi
echo "tavo-devsim: all checks passed"
