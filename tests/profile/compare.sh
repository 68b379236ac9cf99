#!/usr/bin/env bash
# usage: compare.sh NATIVE_DUMP RUNNER WINDOWS_DUMP: both must print the same.
set -u
native=$1; shift
[ -x "$native" ] || { echo "the native build's $native is missing (build the linux preset first)"; exit 1; }
diff -u <("$native") <("$@" | tr -d '\r') && echo "profile backends agree"
