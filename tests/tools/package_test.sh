#!/usr/bin/env bash
# usage: package_test.sh ROOT
# The release as an administrator meets it: scripts/package with a throwaway
# release key into a scratch folder; SHA256SUMS and its signature checked as
# the README says (the MSI among them: msi_test.sh tries it); the licences
# and notices in both archives and the package; lintian with no error; the
# Debian package installed, run and
# removed in a scratch root (dpkg --root: the machine's own /usr and /etc
# are never touched), leaving nothing; the man pages rendered (man -l), each
# with its sections and every option its program's --help lists; the bash
# completion's answers.
set -u
root=$(readlink -f "$1")
. "$root/tests/support/tool_test.sh"

openssl ecparam -name prime256v1 -genkey -noout -out release.key 2>/dev/null
openssl ec -in release.key -pubout -out release.pub 2>/dev/null
(cd "$root" && scripts/package --key "$work/release.key" --out "$work/dist") >package.log 2>&1 ||
  { fail "scripts/package: $(tail -n 30 package.log)"; finish; }
version=$(sed -n 's/^#define LW_VERSION "\(.*\)"$/\1/p' "$root/build/linux/generated/resources/product.h")
deb=dist/loadwright_${version}_amd64.deb
zip=dist/Loadwright-$version-win64.zip
tgz=dist/Loadwright-$version-linux-x86_64.tar.gz

# The download's own protection: the signature first, then the sums, as the README says.
(cd dist && openssl dgst -sha256 -verify "$work/release.pub" -signature SHA256SUMS.sig SHA256SUMS >/dev/null &&
  sha256sum -c --quiet SHA256SUMS) || fail "SHA256SUMS or its signature: $(cat dist/SHA256SUMS)"
[ "$(wc -l <dist/SHA256SUMS)" = 4 ] || fail "SHA256SUMS covers other than the four: $(cat dist/SHA256SUMS)"
# Made without a code-signing certificate, the release says so, once.
[ "$(grep -c 'not Authenticode-signed' package.log)" = 1 ] || fail "an unsigned release does not say so once: $(cat package.log)"
# A digit that is not hex: the first could already be 0, and a file unchanged verifies.
cp dist/SHA256SUMS forged && sed -i '1s/^./x/' forged
openssl dgst -sha256 -verify release.pub -signature dist/SHA256SUMS.sig forged >/dev/null 2>&1 &&
  fail "a changed SHA256SUMS verified"

# Licences and notices in each.
mkdir unzipped untarred
(cd unzipped && unzip -q "$work/$zip") && tar -C untarred -xzf "$tgz" || fail "the archives do not unpack"
for file in LICENSE.txt THIRD-PARTY-NOTICES.txt SHA256SUMS TAVOLoadwright.exe tavo-update.exe; do
  [ -f "unzipped/Loadwright-$version-win64/$file" ] || fail "the zip lacks $file"
done
for word in CLI11 mingw-w64 "GCC Runtime Library Exception" "GNU GENERAL PUBLIC LICENSE"; do
  grep -q "$word" "unzipped/Loadwright-$version-win64/THIRD-PARTY-NOTICES.txt" || fail "the zip's notices do not name $word"
done
linux=untarred/Loadwright-$version-linux-x86_64
for file in LICENSE THIRD-PARTY-NOTICES SHA256SUMS tavo-update tvf tavo-devsim man/tavo-update.1 loadwright.bash-completion; do
  [ -f "$linux/$file" ] || fail "the tar.gz lacks $file"
done
grep -q "Apache License" "$linux/LICENSE" && grep -q "CLI11" "$linux/THIRD-PARTY-NOTICES" || fail "the tar.gz's licences"
(cd "$linux" && sha256sum -c --quiet SHA256SUMS) || fail "the tar.gz's own SHA256SUMS"

# Debian's own judge.
lintian "$deb" >lintian.out 2>&1
grep -E '^E: ' lintian.out && fail "lintian finds errors: $(grep -E '^[EW]: ' lintian.out)"
grep -E '^W: ' lintian.out >&9

# Installed, run and removed in a scratch root.
target=$work/target
mkdir -p "$target/var/lib/dpkg/info" "$target/var/lib/dpkg/updates" "$target/var/lib/dpkg/triggers"
: >"$target/var/lib/dpkg/status"
dpkg --root="$target" --force-depends --log=/dev/null -i "$deb" >install.out 2>&1 || fail "dpkg -i: $(cat install.out)"
for tool in tavo-update tvf tavo-devsim; do
  [ "$("$target/usr/bin/$tool" --version)" = "$tool $version" ] || fail "$tool --version: $("$target/usr/bin/$tool" --version 2>&1)"
done
[ "$(stat -c '%U %G %a' "$target/etc/loadwright")" = "root root 755" ] || fail "/etc/loadwright: $(stat -c '%U %G %a' "$target/etc/loadwright")"
[ -z "$(ls -A "$target/etc/loadwright")" ] || fail "/etc/loadwright is not empty: the policy is the administrator's"
for file in usr/share/man/man1/tvf.1.gz usr/share/bash-completion/completions/tvf usr/share/doc/loadwright/copyright \
  usr/share/doc/loadwright/THIRD-PARTY-NOTICES usr/share/doc/loadwright/docs/events.md usr/share/doc/loadwright/examples/logrotate; do
  [ -f "$target/$file" ] || fail "the package lacks /$file"
done
head -n 1 "$target/usr/share/doc/loadwright/copyright" | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "the copyright file is not in Debian's machine-readable format"
dpkg --root="$target" --log=/dev/null -r loadwright >remove.out 2>&1 || fail "dpkg -r: $(cat remove.out)"
left=$(cd "$target" && find . -mindepth 1 ! -path './var' ! -path './var/*')
[ -z "$left" ] || fail "dpkg -r left: $left"

# The man pages: rendered, with their sections, and every option --help lists.
for tool in tavo-update tvf tavo-devsim; do
  MANWIDTH=100 man -l "$linux/man/$tool.1" 2>man-errors.txt | col -b >"$tool.txt"
  [ -s man-errors.txt ] && fail "man -l $tool.1 says: $(cat man-errors.txt)"
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS EXAMPLES "EXIT STATUS" FILES "SEE ALSO"; do
    grep -q "^$section" "$tool.txt" || fail "$tool(1) has no $section"
  done
  for option in $("$linux/$tool" --help | grep -oE -- '(^|[ ,])--[a-z][-a-z0-9]*' | tr -d ' ,' | sort -u); do
    grep -q -- "$option" "$tool.txt" || fail "$tool(1) does not name $option"
  done
done
grep -q "^   tvf build" tvf.txt && grep -q -- "--software" tvf.txt || fail "tvf(1) lacks its commands: $(grep -n COMMANDS -A5 tvf.txt)"
grep -q "tavo-update history" tavo-update.txt || fail "tavo-update(1) lacks history"

# The bash completion: commands, options as --help has them, per command.
completes() {  # completes WORDS...: what the completion offers for the last word
  PATH=$linux:$PATH bash -c '. "$0"; COMP_WORDS=("${@}"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _loadwright
    printf "%s\n" "${COMPREPLY[@]}"' "$linux/loadwright.bash-completion" "$@"
}
[ "$(completes tvf b)" = build ] || fail "tvf b completes to: $(completes tvf b)"
[ "$(completes tavo-update hist)" = history ] || fail "tavo-update hist completes to: $(completes tavo-update hist)"
[ "$(completes tavo-update --skip-w)" = --skip-written ] || fail "tavo-update --skip-w completes to: $(completes tavo-update --skip-w)"
[ "$(completes tavo-update history --sha)" = --sha256 ] || fail "tavo-update history --sha: $(completes tavo-update history --sha)"
[ "$(completes tvf build --so)" = --software ] || fail "tvf build --so completes to: $(completes tvf build --so)"
[ "$(completes tavo-devsim --expe)" = --expect ] || fail "tavo-devsim --expe completes to: $(completes tavo-devsim --expe)"
finish
