#!/usr/bin/env bash
# usage: stop_test.sh TVF TAVO-DEVSIM [RUNNER] TAVO-UPDATE
# A stop leaves nothing queued for the device: tavo-update interrupted, given
# up at its stall limit (the simulator held with SIGSTOP), and the device whose
# failure stops the run (--stop-after), each while the device holds only part
# of an 8 MiB component; the simulator, reading on, logs fewer bytes than the
# component and the client's reset, and `bytes` is what the device took (the
# bytes that left for it: natively exactly what it reads; the Windows build
# says it cannot tell). Beside them, a device still in flight
# when --stop-after stops the run is written whole and closed in order.
# Addresses 127.0.71.x; the test runs in the suites' loopback namespace.
set -u
tvf=$1; devsim=$2; shift 2
update=("$@")
native=1; [ $# -gt 1 ] && native=0
runner=""
[ $native -eq 1 ] || runner=${update[0]}
. "$(dirname "$0")/../support/tool_test.sh"

length=$((8 << 20))
head -c $length /dev/urandom >soft.bin
"$tvf" build -o pkg.tvf --software soft.bin --version 6.0 --date "2026-12-16 10:00:00" >/dev/null

# True once the tool holds more bytes for the device at $1 than it took (its Send-Q).
queued() { ss -Htn state established "dst $1:35600" 2>/dev/null | awk '$2 > 65536 {found=1} END {exit !found}'; }

# The stall limit (--reply-wait) is shorter than the other device's lag behind
# the tool (its buffers at its rate), and the first device fails while it is
# in flight.
# name   status  how         --reply-wait  devices (the first is the one stopped)
while read -r name status how wait devices; do
  out=$name.out
  log=$name-sim.log
  first=${devices%% *}
  sim "$log" --listen "$first" --expect pkg.tvf --rate 2000000
  held=${sims[-1]}
  extra=()
  if [ "$how" = stop-after ]; then
    # The second device, in flight when the first fails; the third never starts.
    sim "$name-second.log" --listen 127.0.71.4 --expect pkg.tvf --rate 1500000
    extra=(-j 2 --stop-after 1)
  fi
  # shellcheck disable=SC2086
  "${update[@]}" --json --reply-wait "$wait" "${extra[@]}" pkg.tvf $devices >"$out" 2>"$name.err" &
  pid=$!
  for _ in $(seq 600); do queued "$first" && break; sleep 0.05; done
  queued "$first" || fail "$name: nothing was queued for $first: $(ss -Htn)"
  if [ "$how" = interrupt ]; then
    # Under Wine, SIGINT to the .exe is the console's Ctrl+C.
    signal=TERM; [ $native -eq 1 ] || signal=INT
    kill -$signal "$(program_pid $pid "tavo-update.exe --json --reply-wait $wait pkg.tvf $devices")"
  else
    kill -STOP "$held"
  fi
  ended_within $pid 60 || fail "$name: the run did not end within 60 s"
  wait $pid; got=$?
  kill -CONT "$held"
  tr -d '\r' <"$out" >o && mv o "$out"
  [ $got -eq "$status" ] || fail "$name: exited $got, expected $status: $(cat "$out" "$name.err")"
  # The device reads on what reached it, then meets the reset: never the whole component.
  wait_for "$log" "by the client" || fail "$name: the simulator never saw the client's end: $(cat "$log")"
  took=$(sed -n 's/.*reset by the client after \([0-9]*\) data bytes.*/\1/p' "$log")
  if [ -z "$took" ]; then
    fail "$name: no reset in the simulator's log: $(cat "$log")"
  else
    [ "$took" -lt $length ] || fail "$name: the device took $took of $length bytes"
    done_of="[e for e in events if e['event'] == 'done' and e['address'] == '$first'][-1]"
    if [ $native -eq 1 ]; then
      json_check "$out" "$done_of['components'][0]['bytes'] == $took"
    else
      json_check "$out" "'the system cannot tell how many of the' in $done_of['reason']"
    fi
  fi
  grep -q "as in the package" "$log" && fail "$name: the device was given the whole component: $(cat "$log")"
  if [ "$how" = stop-after ]; then
    json_check "$out" "[e.get('started', True) for e in events if e['event'] == 'done' and e['address'] == '127.0.71.5'] == [False]"
    json_check "$out" "[e['outcome'] for e in events if e['event'] == 'done' and e['address'] == '127.0.71.4'] == [0]"
    grep -q "received $length data bytes, as in the package" "$name-second.log" || fail "$name: the device in flight: $(cat "$name-second.log")"
    grep -q "reset by the client" "$name-second.log" && fail "$name: the device in flight was reset: $(cat "$name-second.log")"
  fi
  stop_sims
done <<'ROWS'
interrupt   130  interrupt   60  127.0.71.1
stall       3    stall       1   127.0.71.2
stop-after  3    stop-after  3   127.0.71.3 127.0.71.4 127.0.71.5
ROWS

# A device that resets the connection reads the same in both builds, in the
# data and while a reply is awaited (all of a small component handed over,
# the device still reading it at its rate): Wine's receive tells a reset as a
# close, which read "the device closed the connection or sent a broken line".
head -c 300000 /dev/urandom >small.bin
"$tvf" build -o small.tvf --software small.bin --version 6.0 --date "2026-12-16 10:00:00" >/dev/null
# name            outcome  package    simulator
while read -r name outcome package args; do
  [ "$args" != - ] || args=""
  # shellcheck disable=SC2086
  sim "$name-sim.log" --listen 127.0.71.6 --expect "$package" --reset-after 100000 $args
  "${update[@]}" --json "$package" 127.0.71.6 >"$name.out" 2>"$name.err"
  tr -d '\r' <"$name.out" >o && mv o "$name.out"
  json_check "$name.out" "[(e['outcome'], e['reason'].split(';')[0]) for e in events if e['event'] == 'done'] == [($outcome, 'Connection reset by peer')]"
  stop_sims
done <<'ROWS'
in-the-data       5  pkg.tvf    -
awaiting-a-reply  7  small.tvf  --rate 1000000
ROWS

finish
