#!/usr/bin/env bash
# usage: compare.sh NATIVE_DUMP RUNNER WINDOWS_DUMP
# Our profile reader and writer, natively, must print what the system's own
# profile functions print under Wine, and what ours print there too.
set -u
native=$1; shift
[ -x "$native" ] || { echo "the native build's $native is missing (build the linux preset first)"; exit 1; }
status=0
diff -u <("$native") <("$@" --system | tr -d '\r') || { echo "ours and the system's differ"; status=1; }
diff -u <("$native") <("$@" | tr -d '\r') || { echo "ours differ between the builds"; status=1; }
[ $status -eq 0 ] && echo "profile backends agree"
exit $status
