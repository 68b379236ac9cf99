#!/usr/bin/env bash
# usage: unshare -m bash policy_namespace.sh KEYS SCRATCH CMD...
# Runs CMD with the machine's trust policy file /etc/loadwright/trusted-keys.pem
# holding KEYS (a file to copy; "empty"; "fifo"; "missing", a link to nothing;
# "none", no policy), in this private mount namespace only: the machine's own
# /etc is never written. /etc/loadwright gets a folder of the scratch's bound
# over it, or /etc an overlay when the machine has no such folder.
# LW_POLICY_ALTER, when set, is run (by bash) once the file is in place, with
# $policy the file, $folder its folder and $scratch SCRATCH: to change their
# owner or mode, or to put links and a user's folder on the way.
set -eu
keys=$1 scratch=$2; shift 2
mount --make-rprivate /
layer=$(mktemp -d "$scratch/policy.XXXXXX")
mkdir -p "$layer/upper/loadwright" "$layer/work"
policy=$layer/upper/loadwright/trusted-keys.pem
case $keys in
  none) ;;
  empty) : >"$policy" ;;
  fifo) mkfifo "$policy" ;;
  missing) ln -s /nonexistent/keys.pem "$policy" ;;
  *) cp "$keys" "$policy" ;;
esac
if [ -n "${LW_POLICY_ALTER:-}" ]; then
  folder=$layer/upper/loadwright
  eval "$LW_POLICY_ALTER"
fi
if [ -d /etc/loadwright ]; then
  mount --bind "$layer/upper/loadwright" /etc/loadwright
elif ! mount -t overlay overlay -o "lowerdir=/etc,upperdir=$layer/upper,workdir=$layer/work" /etc 2>/dev/null; then
  # No overlay here: a copy of /etc with the policy in it, bound over /etc.
  cp -a /etc "$layer/etc" 2>/dev/null || true
  rm -rf "$layer/etc/loadwright"
  cp -a "$layer/upper/loadwright" "$layer/etc/loadwright"
  mount --bind "$layer/etc" /etc
fi
exec "$@"
