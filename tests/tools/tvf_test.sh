#!/usr/bin/env bash
# usage: tvf_test.sh [RUNNER] TVF
# Builds packages with tvf, damages them, and checks what tvf inspect says.
# Works in a scratch directory with relative names, so the same test runs the
# Windows build under Wine.
set -u
# With a runner (Wine), the tests of POSIX special files are left out.
runner=""
[ $# -gt 1 ] && runner=$1
tvf=("$@")
. "$(dirname "$0")/../support/tool_test.sh"

# run EXPECTED_STATUS ARGS...: runs tvf, keeps stdout in out.txt and stderr in err.txt
run() {
  local expected=$1; shift
  "${tvf[@]}" "$@" >out.txt 2>err.txt
  local status=$?
  tr -d '\r' <out.txt >out.tmp && mv out.tmp out.txt
  tr -d '\r' <err.txt >err.tmp && mv err.tmp err.txt
  if [ "$status" != "$expected" ]; then
    fail "tvf $* exited $status, expected $expected"; cat out.txt err.txt
  fi
}

expect_last_err() {
  local last; last=$(tail -n 1 err.txt)
  [ "$last" = "$1" ] || fail "last stderr line '$last', expected '$1'"
}

printf 'abc' >soft.bin
printf '\x10\x20\x30\x40' >fpga.bin

run 0 build -o good.tvf --software soft.bin --fpga fpga.bin --version 1.2 --date "2010-09-09 18:05:03"
run 0 inspect good.tvf
printf '%s\n' "good.tvf" "Version 1.2" "Date:2010/ 9/ 9 18: 5: 3" \
  "SOFT    length          3  checksum 0x00000126  Pending" \
  "FPGA    length          4  checksum 0x000000a0  Pending" \
  "Version length          8  checksum 0x00000091  Pending" >expected.txt
diff -u expected.txt out.txt || fail "inspect output of good.tvf"

# No images: two empty blocks, only the version pending.
run 0 build -o empty.tvf --version 7CHARSX --date "2000-02-29 00:00:00"
[ "$(wc -c <empty.tvf)" -eq 63 ] || fail "empty package is not 63 bytes"
run 0 inspect empty.tvf
grep -q '^SOFT    length          0  checksum 0x00000000  Absent$' out.txt || fail "empty SOFT line"

# Damaged copies: byte offset, new byte (octal), expected message.
damage() {
  cp good.tvf "$1"
  printf "$3" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}
damage kind.tvf 0 'X';          run 1 inspect kind.tvf;   expect_last_err "File kind error"
damage marker.tvf 11 '\376';    run 1 inspect marker.tvf; expect_last_err "File format error"
damage tag.tvf 18 '1';          run 1 inspect tag.tvf;    expect_last_err "File format error"
damage size.tvf 46 '\110';      run 1 inspect size.tvf;   expect_last_err "File size error"
damage sum.tvf 55 'd';          run 1 inspect sum.tvf;    expect_last_err "Data check sum error"
damage long.tvf 47 '\377';      run 1 inspect long.tvf;   expect_last_err "File read error"
head -c 46 good.tvf >small.tvf; run 1 inspect small.tvf;  expect_last_err "File size is too small"
run 1 inspect absent.tvf;       expect_last_err "File open error"

# Bad usage, and an existing package never half-written.
cp good.tvf keep.tvf
run 2 build -o keep.tvf --version 12345678 --date "2010-09-09 18:05:03"
grep -q "more than 7 characters" err.txt || fail "long version message"
run 2 build -o keep.tvf --version 1.0 --date "2010-02-30 18:05:03"
grep -q "not a real date" err.txt || fail "bad date message"
run 1 build -o keep.tvf --software missing.bin --version 1.0 --date "2010-09-09 18:05:03"
cmp -s good.tvf keep.tvf || fail "keep.tvf changed by failed builds"
run 0 build -o keep.tvf --version 2.0 --date "2011-01-01 00:00:00"
run 0 inspect keep.tvf; grep -qx "Version 2.0" out.txt || fail "keep.tvf not replaced"
# Nothing beside OUT: whatever name a backend gives its temporary file (keep.tvf.XXXXXX).
compgen -G "keep.tvf?*" >/dev/null && fail "a temporary file left beside keep.tvf: $(ls keep.tvf?*)"
run 2 inspect
run 2 frobnicate
run 2
run 0 --help;         grep -q "^Usage: tvf \[OPTIONS\] \[COMMAND\]" out.txt || fail "--help: $(head -n 3 out.txt)"
run 0 build --help;   grep -q "^Usage: tvf build" out.txt || fail "build --help: $(head -n 3 out.txt)"
run 0 inspect --help; grep -q "^Usage: tvf inspect" out.txt || fail "inspect --help: $(head -n 3 out.txt)"

# Images that cannot be read: which one, and why; exit 1, no abort, nothing written.
mkdir images.d
run 1 build -o o.tvf --software images.d --version 1 --date "2010-09-09 18:05:03"
grep -q "cannot read the software image images.d" err.txt || fail "directory image message: $(cat err.txt)"
[ ! -e o.tvf ] || fail "o.tvf written from a directory"
if [ -z "$runner" ]; then
  run 1 build -o o.tvf --fpga /dev/zero --version 1 --date "2010-09-09 18:05:03"
  grep -q "cannot read the FPGA image /dev/zero" err.txt || fail "device image message: $(cat err.txt)"
else
  skip "a device as an image: Windows has no /dev/zero"
fi
# Refused by its size before a byte is read.
truncate -s 4294967297 huge.bin
run 1 build -o o.tvf --software huge.bin --version 1 --date "2010-09-09 18:05:03"
grep -q "larger than 4 GiB" err.txt || fail "huge image message: $(cat err.txt)"
rm -f huge.bin

# The temporary file is the build's own: a planted link or the user's own OUT.partial is never touched.
mkdir own && cd own
printf 'precious' >victim
ln -s victim new.tvf.partial
printf 'mine' >keep.tvf.partial
run 0 build -o new.tvf --software ../soft.bin --version 1 --date "2010-09-09 18:05:03"
[ "$(cat victim)" = "precious" ] || fail "the link's target was overwritten"
[ "$(cat keep.tvf.partial)" = "mine" ] || fail "a user's .partial file was touched"
left=$(ls new.tvf.* | grep -v '^new.tvf.partial$')
[ -z "$left" ] || fail "a temporary file was left: $left"
cd ..
# Two builds of one OUT at once: each writes its own file, and OUT is one whole package.
head -c 3000000 /dev/urandom >big.bin
"${tvf[@]}" build -o same.tvf --software big.bin --version A --date "2010-09-09 18:05:03" >/dev/null 2>&1 &
first=$!
"${tvf[@]}" build -o same.tvf --fpga big.bin --version B --date "2010-09-09 18:05:03" >/dev/null 2>&1
wait $first
run 0 inspect same.tvf
ls same.tvf.* >/dev/null 2>&1 && fail "a temporary file was left by the concurrent builds"
# Messages name OUT and the system's reason.
run 1 build -o missing-dir/o.tvf --version 1 --date "2010-09-09 18:05:03"
grep -qiE "missing-dir/o.tvf: (No such file or directory|Path not found)" err.txt ||
  fail "missing folder message: $(cat err.txt)"

# What is printed is what is there: control bytes escaped, --raw as they are.
cp good.tvf esc.tvf
printf '\033[2J\n' | dd of=esc.tvf bs=1 seek=19 conv=notrunc status=none
run 0 inspect esc.tvf
grep -qxF 'Version \x1b[2J\x0a' out.txt || fail "escaped version: $(sed -n 2p out.txt)"
run 0 inspect --raw esc.tvf
[ "$(sed -n 2p out.txt)" = "$(printf 'Version \033[2J')" ] || fail "--raw version"
run 2 build -o o.tvf --version "$(printf 'a\tb')" --date "2010-09-09 18:05:03"
grep -q "control characters" err.txt || fail "control characters in --version"
# As the window shows it: one byte per character of its code page.
run 0 build -o cafe.tvf --version "café" --date "2010-09-09 18:05:03"
run 0 inspect cafe.tvf
grep -qxF 'Version caf\xe9' out.txt || fail "café version: $(sed -n 2p out.txt)"
# File names in any language, given as arguments (wide ones on Windows).
run 0 build -o "日本😀.tvf" --software soft.bin --version 1.2 --date "2010-09-09 18:05:03"
run 0 inspect "日本😀.tvf"
[ "$(head -n 1 out.txt)" = "日本😀.tvf" ] || fail "Unicode package name: $(head -n 1 out.txt)"
run 2 build -o o.tvf --version "日本" --date "2010-09-09 18:05:03"
grep -q "cannot show" err.txt || fail "unrepresentable version: $(cat err.txt)"
if [ -z "$runner" ]; then
  "${tvf[@]}" inspect good.tvf >/dev/full 2>err.txt; [ $? -eq 1 ] || fail "inspect >/dev/full did not fail"
  # A FIFO is "File open error" at once, never a wait.
  mkfifo pipe.tvf
  timeout 5 "${tvf[@]}" inspect pipe.tvf >out.txt 2>err.txt; status=$?
  [ $status -eq 1 ] || fail "inspect of a FIFO exited $status"
  expect_last_err "File open error"
else
  skip "output to /dev/full and a FIFO as the package: POSIX special files, none on Windows"
fi
# Ctrl+C during a build: exit 130, and neither OUT nor a temporary file is left, even when
# the interrupt comes the moment the temporary file appears (repeated: that moment is short).
truncate -s 2G slow.bin
# Under Wine the handler runs on a thread of its own while the file is held open.
rounds=50; [ -z "$runner" ] || rounds=3
for round in $(seq $rounds); do
  "${tvf[@]}" build -o slow.tvf --software slow.bin --version 1 --date "2010-09-09 18:05:03" >/dev/null 2>&1 &
  pid=$!
  for _ in $(seq 100000); do compgen -G "slow.tvf.*" >/dev/null && break; done
  compgen -G "slow.tvf.*" >/dev/null || fail "no temporary file appeared"
  kill -INT "$(program_pid $pid "tvf.exe build -o slow.tvf")"; wait $pid; status=$?
  [ $status -eq 130 ] || fail "interrupted build exited $status"
  if ls slow.tvf* >/dev/null 2>&1; then
    fail "an interrupted build (round $round) left $(ls slow.tvf*)"
    rm -f slow.tvf*
  fi
done
rm -f slow.bin

# Signatures: what tvf sign writes, openssl verifies; what openssl signs, tvf
# verify checks, naming the signer (the SHA-256 of its key's DER).
openssl ecparam -genkey -name prime256v1 -noout -out maker.key 2>/dev/null
openssl ec -in maker.key -pubout -out maker.pub 2>/dev/null
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out other.key 2>/dev/null
openssl pkey -in other.key -pubout -out other.pub
openssl genpkey -algorithm ed25519 -out ed.key && openssl pkey -in ed.key -pubout -out ed.pub
fingerprint=$(openssl pkey -pubin -in maker.pub -outform DER | sha256sum | cut -d' ' -f1)
cat other.pub maker.pub >trusted.pem
if [ -z "$runner" ]; then
  run 0 sign --key maker.key good.tvf
  openssl dgst -sha256 -verify maker.pub -signature good.tvf.sig good.tvf >/dev/null || fail "openssl does not verify tvf sign"
  run 1 sign --key maker.pub good.tvf
  # An interrupt while the signature is written leaves no temporary file beside it
  # (repeated, the interrupt sent the moment the temporary file appears).
  for round in $(seq 200); do
    "${tvf[@]}" sign --key maker.key good.tvf >/dev/null 2>&1 &
    pid=$!
    while kill -0 $pid 2>/dev/null; do compgen -G "good.tvf.sig.*" >/dev/null && break; done
    # SIGTERM: a script's background job ignores SIGINT unless the program takes it.
    kill -TERM $pid 2>/dev/null; wait $pid; status=$?
    [ $status -eq 0 ] || [ $status -eq 130 ] || fail "an interrupted sign exited $status"
    if compgen -G "good.tvf.sig.*" >/dev/null; then
      fail "an interrupted sign (round $round) left $(ls good.tvf.sig.*)"
      rm -f good.tvf.sig.*
    fi
  done
else
  run 1 sign --key maker.key good.tvf
  grep -q "native" err.txt || fail "tvf.exe sign: $(cat err.txt)"
fi
openssl dgst -sha256 -sign maker.key -out good.tvf.sig good.tvf
run 0 verify --trusted-keys trusted.pem good.tvf
grep -qx "good.tvf: signed by $fingerprint" out.txt || fail "verify: $(cat out.txt)"
openssl dgst -sha256 -sign other.key -out by-other.sig good.tvf
# Changed after signing, yet a package that loads: its version 1.2 made 1.3.
cp good.tvf changed.tvf; printf '3' | dd of=changed.tvf bs=1 seek=21 conv=notrunc status=none
cp good.tvf.sig changed.tvf.sig
cp good.tvf unsigned.tvf
# Signed, yet no package a front end would write: the loader's message, never "signed".
for damaged in kind sum small; do openssl dgst -sha256 -sign maker.key -out $damaged.tvf.sig $damaged.tvf; done
cat maker.pub maker.key >with-private.pem
# Every refusal: its status and what it says ("-": the status alone).
while read -r expected what args; do
  # shellcheck disable=SC2086
  run "$expected" verify $args
  [ "$what" = "-" ] || grep -q -- "${what//_/ }" err.txt || fail "verify $args: $(cat err.txt)"
done <<'CASES'
1 does_not_verify_with_any_trusted_key --trusted-keys maker.pub --signature by-other.sig good.tvf
1 does_not_verify --trusted-keys trusted.pem changed.tvf
1 no_signature_file_unsigned.tvf.sig --trusted-keys trusted.pem unsigned.tvf
1 kind.tvf:_File_kind_error --trusted-keys trusted.pem kind.tvf
1 sum.tvf:_Data_check_sum_error --trusted-keys trusted.pem sum.tvf
1 small.tvf:_File_size_is_too_small --trusted-keys trusted.pem small.tvf
1 absent.tvf:_File_open_error --trusted-keys trusted.pem absent.tvf
2 Ed25519 --trusted-keys ed.pub good.tvf
2 a_private_key --trusted-keys with-private.pem good.tvf
2 cannot_read --trusted-keys missing.pem good.tvf
2 is_required good.tvf
CASES

finish
