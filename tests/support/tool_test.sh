# Sourced by the tests that try the command-line tools from outside: a scratch
# folder to work in (removed at the end, every simulator stopped with it),
# failures counted, and simulators started and waited for.
# The sourcing script sets `devsim` (the simulator's path) before calling sim.
work=$(mktemp -d)
sims=()
trap 'for p in "${sims[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$work"' EXIT
cd "$work"
failures=0
skips=0
# The test's own output, kept: a failure said inside a redirected call (a
# program's output sent to a file) must still reach the test's log.
exec 9>&1

fail() { echo "FAIL: $*" >&9; failures=$((failures + 1)); }
# A case that cannot run here, said and counted (the test run counts "SKIP:" lines).
skip() { echo "SKIP: $*" >&9; skips=$((skips + 1)); }

# json_check FILE PYTHON: every line of FILE parsed as JSON, then the
# assertion PYTHON over `events`, the list of them.
json_check() {
  python3 - "$1" "$2" <<'PY' || fail "JSON check failed: $2"
import json, sys
events = [json.loads(line) for line in open(sys.argv[1]) if line.strip()]
assert eval(sys.argv[2]), events
PY
}

# The last line of every such test: exit 1 when anything failed.
finish() {
  [ "$skips" -eq 0 ] || echo "$skips case(s) skipped"
  if [ "$failures" -ne 0 ]; then echo "$failures failure(s)"; exit 1; fi
  exit 0
}

# The process of a program started through a runner (Wine): the signal must
# reach the program itself, not the runner's script.
program_pid() {  # program_pid PID PATTERN
  if [ -z "${runner:-}" ]; then echo "$1"; return; fi
  local found=""
  for _ in $(seq 1200); do found=$(pgrep -n -f "$2") && break; sleep 0.05; done
  echo "${found:-$1}"
}

# wait_for FILE TEXT: true once FILE holds TEXT, false after a minute (a
# busy machine's start of a program included).
wait_for() {
  for _ in $(seq 1200); do grep -q -- "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
  return 1
}

# ended_within PID SECONDS: true once PID has ended; false when it still runs
# after SECONDS (a hang: it is killed then).
ended_within() {
  for _ in $(seq $(($2 * 20))); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.05; done
  kill -0 "$1" 2>/dev/null || return 0
  kill -KILL "$1" 2>/dev/null
  return 1
}

# reachable PROGRAM: a copy of PROGRAM that any user may run, in the scratch
# folder (which any user may then enter, not list), so that a checkout in a
# folder other users cannot enter (a mktemp -d clone) still has the refusals
# an ordinary user meets tried as one.
reachable() {
  chmod 711 "$work"
  mkdir -p "$work/reachable" && chmod 755 "$work/reachable"
  cp "$1" "$work/reachable/" && chmod 755 "$work/reachable/${1##*/}"
  echo "$work/reachable/${1##*/}"
}

sim() {  # sim LOG ARGS...: a simulator in the background, waited for
  "$devsim" "${@:2}" >"$1" 2>&1 &
  sims+=($!)
  wait_for "$1" "listening on" || fail "the simulator did not start: $(cat "$1")"
}

stop_sims() {  # stopped, each simulator says how many sessions it served
  for p in "${sims[@]}"; do kill -TERM "$p" 2>/dev/null; done
  for p in "${sims[@]}"; do wait "$p" 2>/dev/null; done
  sims=()
}
