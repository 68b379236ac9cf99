#!/usr/bin/env bash
# usage: compare.sh NATIVE_DUMP RUNNER WINDOWS_DUMP
# Our profile reader and writer, natively, must print what the system's own
# profile functions print under Wine, and what ours print there too. A dump
# that fails, or prints nothing, fails the comparison: two empty outputs
# agree on nothing.
set -u
native=$1; shift
[ -x "$native" ] || { echo "the native build's $native is missing (build the linux preset first)"; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
status=0
dump() {  # dump NAME COMMAND...: the command's output in $out/NAME, its failure said
  "${@:2}" >"$out/$1.raw" || { echo "the dump $1 ($*) exited $?"; status=1; }
  tr -d '\r' <"$out/$1.raw" >"$out/$1"
  [ -s "$out/$1" ] || { echo "the dump $1 printed nothing"; status=1; }
}
dump native "$native"
dump system "$@" --system
dump ours "$@"
diff -u "$out/native" "$out/system" || { echo "ours and the system's differ"; status=1; }
diff -u "$out/native" "$out/ours" || { echo "ours differ between the builds"; status=1; }
[ $status -eq 0 ] && echo "profile backends agree"
exit $status
