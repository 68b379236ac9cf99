#!/usr/bin/env bash
# usage: package_test.sh ROOT
# The release as an administrator meets it: scripts/package with a throwaway
# release key into a scratch folder; SHA256SUMS and its signature checked as
# the README says (the MSI among them: msi_test.sh tries it); the licences
# and notices in both archives and the package; lintian with no error or
# warning; the Debian package installed,
# run and removed in a scratch root (dpkg --root: the machine's own /usr and
# /etc are never touched), leaving nothing; the man pages rendered and read
# against --help (tests/tools/man_pages_check.py); the bash completion's
# answers; the collection's tarball installed; and the release made again
# from a clean clone at another path, byte for byte the same.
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
fleet=dist/loadwright-fleet-$(sed -n 's/^version: *//p' "$root/ansible/ansible_collections/loadwright/fleet/galaxy.yml").tar.gz

# The download's own protection: the signature first, then the sums, as the README says.
(cd dist && openssl dgst -sha256 -verify "$work/release.pub" -signature SHA256SUMS.sig SHA256SUMS >/dev/null &&
  sha256sum -c --quiet SHA256SUMS) || fail "SHA256SUMS or its signature: $(cat dist/SHA256SUMS)"
# Every file of the release, and nothing else.
[ "$(cut -d' ' -f3 dist/SHA256SUMS | sort)" = "$(cd dist && ls | grep -vx 'SHA256SUMS\|SHA256SUMS.sig' | sort)" ] ||
  fail "SHA256SUMS covers other than the release: $(cat dist/SHA256SUMS)"
for file in "$zip" "$tgz" "$deb" "$fleet" "dist/Loadwright-$version-x64.msi"; do
  grep -q " ${file#dist/}\$" dist/SHA256SUMS || fail "SHA256SUMS lacks ${file#dist/}: $(cat dist/SHA256SUMS)"
done
# Made without a code-signing certificate, the release says so, once.
[ "$(grep -c 'not Authenticode-signed' package.log)" = 1 ] || fail "an unsigned release does not say so once: $(cat package.log)"
# A digit that is not hex: the first could already be 0, and a file unchanged verifies.
cp dist/SHA256SUMS forged && sed -i '1s/^./x/' forged
openssl dgst -sha256 -verify release.pub -signature dist/SHA256SUMS.sig forged >/dev/null 2>&1 &&
  fail "a changed SHA256SUMS verified"
# A key option without its key is said, never "unbound variable".
(cd "$root" && scripts/package --key) >nokey.out 2>&1; status=$?
[ "$status" = 2 ] && grep -q "^package: --key needs a value" nokey.out || fail "--key alone: exit $status: $(cat nokey.out)"

# Licences and notices in each.
mkdir unzipped untarred
(cd unzipped && unzip -q "$work/$zip") && tar -C untarred -xzf "$tgz" || fail "the archives do not unpack"
for file in LICENSE.txt THIRD-PARTY-NOTICES.txt SHA256SUMS TAVOLoadwright.exe tavo-update.exe; do
  [ -f "unzipped/Loadwright-$version-win64/$file" ] || fail "the zip lacks $file"
done
for word in CLI11 mingw-w64 "GCC Runtime Library Exception" "GNU GENERAL PUBLIC LICENSE"; do
  grep -q "$word" "unzipped/Loadwright-$version-win64/THIRD-PARTY-NOTICES.txt" || fail "the zip's notices do not name $word"
done
grep -q "^  4 " "unzipped/Loadwright-$version-win64/README.txt" ||
  fail "the zip's README.txt does not give exit status 4: $(grep -n exit "unzipped/Loadwright-$version-win64/README.txt")"
linux=untarred/Loadwright-$version-linux-x86_64
for file in LICENSE THIRD-PARTY-NOTICES SHA256SUMS tavo-update tvf tavo-devsim man/tavo-update.1 \
  completions/tavo-update completions/tvf completions/tavo-devsim; do
  [ -f "$linux/$file" ] || fail "the tar.gz lacks $file"
done
grep -q "Apache License" "$linux/LICENSE" && grep -q "CLI11" "$linux/THIRD-PARTY-NOTICES" || fail "the tar.gz's licences"
(cd "$linux" && sha256sum -c --quiet SHA256SUMS) || fail "the tar.gz's own SHA256SUMS"
# What the tar.gz's README says its programs need is what they need.
for needed in GLIBC_2.34 GLIBCXX_3.4.30 libcrypto.so.3; do
  objdump -p "$linux/tavo-update" | grep -q "$needed" || fail "tavo-update no longer needs $needed: mend README.txt"
  grep -q "${needed%%.so.3}" "$linux/README.txt" || fail "the tar.gz's README.txt does not name $needed"
done

# Debian's own judge: no error, no warning (the device's own spelling is overridden, with its reason).
lintian -I "$deb" >lintian.out 2>&1
grep -E '^[EW]: ' lintian.out && fail "lintian finds errors or warnings: $(grep -E '^[EW]: ' lintian.out)"
grep -E '^I: ' lintian.out >&9
[ "$(dpkg-deb -f "$deb" Depends | tr -d ' ' | sed 's/([^)]*)//g')" = "libc6,libgcc-s1,libssl3,libstdc++6" ] ||
  fail "the package depends on other than the README says: $(dpkg-deb -f "$deb" Depends)"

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
# An administrator's policy stays, with its folder, as the README says.
dpkg --root="$target" --force-depends --log=/dev/null -i "$deb" >install.out 2>&1 || fail "dpkg -i again: $(cat install.out)"
cp release.pub "$target/etc/loadwright/trusted-keys.pem"
dpkg --root="$target" --log=/dev/null -r loadwright >remove.out 2>&1 || fail "dpkg -r with a policy: $(cat remove.out)"
[ -f "$target/etc/loadwright/trusted-keys.pem" ] || fail "dpkg -r took the administrator's policy"

# The man pages: each section, each example a block as typed, each option a paragraph.
python3 "$root/tests/tools/man_pages_check.py" "$linux" "$linux/man" >man.out 2>&1 || fail "the man pages: $(cat man.out)"
for tool in tavo-update tvf tavo-devsim; do
  MANWIDTH=100 man -l "$linux/man/$tool.1" 2>/dev/null | col -b >"$tool.txt"
  for option in $("$linux/$tool" --help | grep -oE -- '(^|[ ,])--[a-z][-a-z0-9]*' | tr -d ' ,' | sort -u); do
    grep -q -- "$option" "$tool.txt" || fail "$tool(1) does not name $option"
  done
done

# The bash completion, as bash-completion loads it: from the file named after the command.
completes() {  # completes WORDS...: what the completion offers for the last word
  PATH=$linux:$PATH bash -c '. "$0"; COMP_WORDS=("${@}"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _loadwright
    [ ${#COMPREPLY[@]} -eq 0 ] || printf "%s\n" "${COMPREPLY[@]}"' "$linux/completions/$1" "$@"
}
while IFS='|' read -r words offered; do
  read -r -a line <<<"$words"
  [ "$words" = "${words% }" ] || line+=("")
  got=$(completes "${line[@]}" | tr '\n' ' ')
  [ "$got" = "$offered" ] || fail "completion of '$words' offers '$got', not '$offered'"
done <<'COMPLETIONS'
tvf |inspect build sign verify 
tvf b|build 
tavo-update hist|history 
tavo-update --skip-w|--skip-written 
tavo-update -s|
tavo-update history --|--help --json --address --sha256 --safeboot --output --version 
tvf sign -|-h --help --key 
tvf build --so|--software 
tavo-devsim --expe|--expect 
COMPLETIONS

# The collection's tarball installs as ansible-galaxy's own.
ANSIBLE_HOME=$work/ansible-home ansible-galaxy collection install "$work/$fleet" -p "$work/collections" >galaxy.out 2>&1 &&
  [ -f collections/ansible_collections/loadwright/fleet/MANIFEST.json ] ||
  fail "the collection's tarball does not install: $(cat galaxy.out)"

# Reproducible: a clean clone at another, longer path, with the checkout's
# changes, makes the same bytes (the signature aside); it builds only what
# the release needs.
clone=$work/another/path/to/a/clean/clone
git clone -q --no-hardlinks "$root" "$clone" || fail "git clone $root"
(cd "$root" && git ls-files -z) | (cd "$root" && tar --null -T - --ignore-failed-read -cf - 2>/dev/null) |
  tar -C "$clone" -xf -
(cd "$clone" && scripts/package --out "$work/again") >again.log 2>&1 || fail "scripts/package in a clone: $(tail -n 30 again.log)"
for file in dist/*; do
  [ "$file" = dist/SHA256SUMS.sig ] && continue
  cmp -s "$file" "again/${file#dist/}" || fail "${file#dist/} differs when made in another folder"
done
[ ! -e again/SHA256SUMS.sig ] || fail "a release without --key was signed"
grep -lF "$root/" "$linux"/tavo-update "$linux"/tvf "$linux"/tavo-devsim unzipped/*/*.exe >paths.txt
[ ! -s paths.txt ] || fail "the checkout's path is in: $(cat paths.txt)"
finish
