#!/usr/bin/env bash
# usage: wine_run_test.sh WINE-RUN
# The runner of the Windows programs: a program that Wine ends at its start
# with status 1 and no word is run once more, and said; a program that said
# anything, or ended otherwise, runs once, its status as it was.
set -u
wine_run=$1
. "$(dirname "$0")/../support/tool_test.sh"
export WINE_RUN_LOG=$work/ends.log

# EXPECTED-STATUS RUNS COMMAND (for cmd.exe /c; each run adds a line to runs.txt)
while IFS='|' read -r expected runs command; do
  rm -f runs.txt "$WINE_RUN_LOG"
  "$wine_run" cmd.exe /c "echo.>>runs.txt& $command" >out.txt 2>err.txt
  status=$?
  got=$(wc -l <runs.txt 2>/dev/null || echo 0)
  said=$(wc -l <"$WINE_RUN_LOG" 2>/dev/null || echo 0)
  [ "$status" = "$expected" ] || fail "$command: status $status, expected $expected"
  [ "$got" = "$runs" ] || fail "$command: ran $got time(s), expected $runs"
  [ "$said" = $((runs - 1)) ] || fail "$command: $said line(s) in the runner's log: $(cat "$WINE_RUN_LOG" 2>/dev/null)"
done <<'CASES'
1|2|exit 1
1|1|echo said& exit 1
1|1|echo said 1>&2& exit 1
0|1|exit 0
3|1|exit 3
CASES
# What it ran again, said.
rm -f "$WINE_RUN_LOG"
"$wine_run" cmd.exe /c "exit 1" >out.txt 2>err.txt
grep -q "cmd.exe /c exit 1 ended with status 1 and no output at all; run once more" "$WINE_RUN_LOG" ||
  fail "the runner's log does not say what it ran again: $(cat "$WINE_RUN_LOG" 2>/dev/null)"
# Standard error not a file: what was said cannot be known, so it runs once.
rm -f runs.txt "$WINE_RUN_LOG"
"$wine_run" cmd.exe /c "echo.>>runs.txt& exit 1" >out.txt 2>/dev/null
[ "$(wc -l <runs.txt)" = 1 ] || fail "with standard error not a file: ran $(wc -l <runs.txt) times"
finish
