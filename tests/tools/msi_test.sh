#!/usr/bin/env bash
# usage: msi_test.sh ROOT
# The Windows installer as an IT department meets it. scripts/package with a
# throwaway code-signing certificate: every program in the zip and in the
# MSI, and the MSI, verify against its CA (and not against another);
# certificates that must not sign are refused with the output folder as it
# was; the MSI made twice is the same file. Then under Wine, in a prefix of
# the test's own (never the suites' shared one): a bad ADDRESS refused with
# nothing installed; a silent install (the files, the shortcut, the Apps &
# features entry, the PATH, the installed tavo-update --version, the
# settings file every user may write and nothing else); uninstalled with
# nothing left; installed with ADDRESS, the file changed as the window
# would, upgraded to a later version (the same programs, the version
# raised) with the user's file kept and one entry of the later version; an
# earlier version refused over it; a repair; ADDRESS given again;
# uninstalled with nothing left.
set -u
root=$(readlink -f "$1")
. "$root/tests/support/tool_test.sh"
umask 022
# Nothing here may wait for an answer.
exec </dev/null

# --- Authenticode -----------------------------------------------------------
# A CA of the test's own, a code-signing certificate from it (delivered as a
# chain), and the certificates and keys that must never sign.
cat >ext.cnf <<'EOF'
[code]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
[web]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
EOF
certificate() {  # certificate NAME CA EXTENSIONS DAYS: NAME.pem signed by CA.pem for NAME.key
  openssl x509 -req -in signer.csr -CA "$2.pem" -CAkey "$2.key" -set_serial "0x$(openssl rand -hex 8)" -days "$4" \
    -extfile ext.cnf -extensions "$3" -out "$1.pem" 2>/dev/null
}
for ca in ca other-ca; do
  openssl req -x509 -newkey rsa:2048 -nodes -keyout $ca.key -out $ca.pem -days 3 -subj "/CN=Loadwright test $ca" 2>/dev/null
done
openssl req -newkey rsa:2048 -nodes -keyout signer.key -out signer.csr -subj "/CN=QM-TAVO test signer" 2>/dev/null
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out stranger.key 2>/dev/null
certificate signer ca code 2 && certificate web ca web 2 && certificate expired ca code -1 &&
  cat signer.pem ca.pem >chain.pem || { fail "the test's certificates could not be made"; finish; }

export SOURCE_DATE_EPOCH=1767225600
(cd "$root" && scripts/package --codesign-cert "$work/chain.pem" --codesign-key "$work/signer.key" --out "$work/dist") \
  >package.log 2>&1 || { fail "scripts/package: $(tail -n 30 package.log)"; finish; }
version=$(sed -n 's/^#define LW_VERSION "\(.*\)"$/\1/p' "$root/build/windows/generated/resources/product.h")
msi=dist/Loadwright-$version-x64.msi
grep -q "not Authenticode-signed" package.log && fail "a signed release says it is not signed"
(cd dist && sha256sum -c --quiet SHA256SUMS && grep -q " Loadwright-$version-x64.msi\$" SHA256SUMS) ||
  fail "SHA256SUMS does not cover the MSI: $(cat dist/SHA256SUMS)"

verifies() { osslsigncode verify -CAfile "$2" -in "$1" >verify.out 2>&1; }
mkdir unzipped from-msi
(cd unzipped && unzip -q "$work/dist/Loadwright-$version-win64.zip") && msiextract -C from-msi "$msi" >/dev/null ||
  fail "the zip or the MSI does not unpack"
programs=$(find unzipped from-msi -name '*.exe' | sort)
[ "$(wc -l <<<"$programs")" = 8 ] || fail "four programs each in the zip and the MSI, not: $programs"
for file in $programs "$msi"; do
  verifies "$file" ca.pem || fail "$file does not verify: $(tail -n 5 verify.out)"
  verifies "$file" other-ca.pem && fail "$file verifies against a CA that made no certificate of it"
done
grep -q "Signing time: Jan  1 00:00:00 2026 GMT" <(osslsigncode verify -CAfile ca.pem -in "$msi" 2>&1) ||
  fail "the MSI is not signed at SOURCE_DATE_EPOCH"

# Certificates that must not sign: refused before anything is built, the output as it was.
state() { (cd dist && ls -l --time-style=+%s.%N && sha256sum -- *); }
before=$(state)
while IFS='|' read -r cert key said; do
  (cd "$root" && scripts/package --codesign-cert "$work/$cert" --codesign-key "$work/$key" --out "$work/dist") \
    >refused.log 2>&1
  status=$?
  [ "$status" = 2 ] || fail "$cert with $key: exit $status, not 2"
  grep -q -- "$said" refused.log || fail "$cert with $key does not say \"$said\": $(cat refused.log)"
  [ "$(state)" = "$before" ] || fail "$cert with $key changed the output folder"
done <<'EOF'
web.pem|signer.key|is not a code-signing certificate (its extended key usage: TLS Web Server Authentication)
expired.pem|signer.key|expired.pem expired on
chain.pem|stranger.key|stranger.key is not the key of
chain.pem|chain.pem|holds no private key
EOF

# The same inputs, the same MSI (the clock, the files' times and a second
# build change nothing), signed the same too; and the later version this
# test upgrades to, of the same programs.
stage=unzipped/Loadwright-$version-win64
dll=$root/build/windows/packaging/msi/LoadwrightSetup.dll
make_msi() { python3 "$root/packaging/msi/make_msi.py" --setup-dll "$dll" --icon "$root/resources/icons/loadwright.ico" "$@"; }
make_msi --version "$version" "$stage" again-1.msi && touch "$stage"/* && make_msi --version "$version" "$stage" again-2.msi ||
  fail "make_msi.py fails"
cmp -s again-1.msi again-2.msi || fail "two builds of one version differ"
for copy in again-1.msi again-2.msi; do "$root/packaging/msi/codesign" sign chain.pem signer.key "" "$copy"; done
cmp -s again-1.msi again-2.msi || fail "two signed builds of one version differ"
IFS=. read -r major minor _ <<<"$version"
later_version=$major.$((minor + 1)).0
make_msi --version "$later_version" "$stage" later.msi || fail "no MSI of version $later_version"
property() { msiinfo export "$1" Property | tr -d '\r' | awk -F'\t' -v name="$2" '$1 == name { print $2 }'; }
product=$(property "$msi" ProductCode) later_product=$(property later.msi ProductCode)
[ "$(property "$msi" UpgradeCode)" = "$(property later.msi UpgradeCode)" ] && [ "$product" != "$later_product" ] &&
  [ "$product" = "$(property again-1.msi ProductCode)" ] ||
  fail "codes: one upgrade code, a product code a version: $product $later_product"
# The codes the README gives administrators are the MSI's.
readme_upgrade=$(grep -o 'the upgrade code is `{[^}]*}`' "$root/README.md" | tr -d '`' | sed 's/.* is //')
read -r readme_version readme_product < <(grep -oE "[0-9]+\.[0-9]+\.[0-9]+'s is \`\{[^}]*\}\`" "$root/README.md" |
  sed -E "s/'s is .(.*)./ \1/")
[ "$readme_upgrade" = "$(property "$msi" UpgradeCode)" ] || fail "the README's upgrade code: $readme_upgrade"
[ -n "$readme_version" ] && [ "$readme_product" = "$(python3 -B -c 'import sys; sys.path.insert(0, sys.argv[1]); import make_msi
print(make_msi.product_code(sys.argv[2]))' "$root/packaging/msi" "$readme_version")" ] ||
  fail "the README's product code of version $readme_version: $readme_product"

# --- Under Wine ---------------------------------------------------------------
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
trap 'wineserver -k 2>/dev/null; rm -rf "$work"' EXIT
wineboot -i >wineboot.log 2>&1 && wineserver -w || { fail "no Wine prefix: $(tail -n 5 wineboot.log)"; finish; }
drive=$WINEPREFIX/drive_c
folder=$drive/Program\ Files/Loadwright
ini=$folder/TAVOLoadwright.ini
msiexec() { wine msiexec "$@" /qn /l*v msiexec.log; }
logged() { tr -d '\r' <msiexec.log; }
entries() {  # the Apps & features entries of the product, as "VERSION PUBLISHER NAME"
  wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null | tr -d '\r' | awk '
    /^HKEY/ { if (name ~ /Loadwright/) print version, publisher, name; name = version = publisher = "" }
    $1 == "DisplayName" { sub(/.*REG_SZ +/, ""); name = $0 }
    $1 == "DisplayVersion" { version = $3 }
    $1 == "Publisher" { publisher = $3 }
    END { if (name ~ /Loadwright/) print version, publisher, name }'
}
machine_path() { wine reg query 'HKLM\System\CurrentControlSet\Control\Session Manager\Environment' /v PATH | tr -d '\r'; }
shortcuts() { find "$drive/ProgramData" "$drive/users" -name 'QM-TAVO Loadwright.lnk' 2>/dev/null; }
# What the product leaves: its folder, shortcut, entry, PATH, registry.
gone() {  # gone WHEN
  [ ! -e "$folder" ] || fail "$1: left $(find "$folder")"
  [ -z "$(shortcuts)" ] || fail "$1: left the shortcut $(shortcuts)"
  [ -z "$(entries)" ] || fail "$1: left an entry: $(entries)"
  machine_path | grep -q 'Loadwright' && fail "$1: the machine's PATH still names the folder: $(machine_path)"
  wine reg export HKLM registry.reg /y >/dev/null 2>&1
  iconv -f UTF-16LE -t UTF-8 registry.reg | grep -i -E "Loadwright|QM-TAVO|${product//[\{\}]/}|${later_product//[\{\}]/}" &&
    fail "$1: the registry still holds the product"
}

# A bad ADDRESS: the install stops with a message, nothing installed.
while IFS='|' read -r address why; do
  msiexec /i "$msi" "ADDRESS=$address" && fail "ADDRESS=$address installed"
  logged | grep -qF "ADDRESS=$address is not a device's IPv4 address ($why)" || fail "ADDRESS=$address: $(logged | tail -n 20)"
  gone "a refused ADDRESS=$address"
done <<'EOF'
127.0.71|not an IPv4 address
127.0.71.256|a part above 255
127.0.071.1|a part with a leading zero is ambiguous
0.0.0.0|no device has this address
127.0.71.1.5|not an IPv4 address
EOF

# A silent install: everything in its place.
msiexec /i "$msi" || fail "msiexec /i: $(logged | tail -n 20)"
for file in TAVOLoadwright.exe tavo-update.exe tvf.exe tavo-devsim.exe README.txt LICENSE.txt THIRD-PARTY-NOTICES.txt \
  docs/trust.md docs/events.md docs/troubleshooting.md policy/Loadwright.admx policy/en-US/Loadwright.adml; do
  [ -f "$folder/$file" ] || fail "not installed: $file"
done
cmp -s "$folder/tavo-update.exe" "$stage/tavo-update.exe" || fail "the installed tavo-update.exe is not the signed one"
[ -n "$(shortcuts)" ] || fail "no Start-menu shortcut"
[ "$(entries)" = "$version QM-TAVO QM-TAVO Loadwright" ] || fail "the Apps & features entry: $(entries)"
machine_path | grep -qF 'C:\Program Files\Loadwright\' || fail "the folder is not on the machine's PATH: $(machine_path)"
# Found on the PATH, as a technician's prompt finds it.
[ "$(wine cmd /c 'tavo-update --version' | tr -d '\r')" = "tavo-update $version" ] ||
  fail "tavo-update --version from the PATH: $(wine cmd /c 'tavo-update --version' 2>&1)"
# The settings file is there, empty (the window's defaults), and every user's
# to write: Wine shows the Users group's right as the file's group write bit.
[ -f "$ini" ] && [ ! -s "$ini" ] || fail "the settings file after a plain install: $(cat "$ini" 2>&1)"
[ "$(stat -c %A "$ini" | cut -c6)" = w ] || fail "the settings file is not the users' to write: $(stat -c %A "$ini")"
for other in "$folder" "$folder/TAVOLoadwright.exe" "$folder/tavo-update.exe"; do
  [ "$(stat -c %A "$other" | cut -c6,9 | tr -d -- -)" = "" ] || fail "$other is the users' to write: $(stat -c %A "$other")"
done
msiexec /x "$msi" || fail "msiexec /x: $(logged | tail -n 20)"
gone "an uninstall"

# The technician's address, from install to upgrade, repair and uninstall.
network() { printf '[NETWORK]\r\nADDR0=%s\r\nADDR1=%s\r\nADDR2=%s\r\nADDR3=%s\r\n' ${1//./ }; }
msiexec /i "$msi" ADDRESS=127.0.71.2 || fail "msiexec /i ADDRESS=127.0.71.2: $(logged | tail -n 20)"
[ "$(cat "$ini")" = "$(network 127.0.71.2)" ] || fail "ADDRESS=127.0.71.2 wrote: $(cat -A "$ini")"
# As the window leaves it: its own keys, and a line of someone else's.
{ network 127.0.71.9; printf '[Notes]\r\nsite=north\r\n'; } >user.ini
cp user.ini "$ini"
msiexec /i later.msi || fail "the upgrade to $later_version: $(logged | tail -n 20)"
cmp -s user.ini "$ini" || fail "the upgrade changed the user's settings: $(cat -A "$ini" 2>&1)"
[ "$(entries)" = "$later_version QM-TAVO QM-TAVO Loadwright" ] || fail "after the upgrade, the entries: $(entries)"
[ "$(machine_path | grep -o 'Loadwright' | wc -l)" = 1 ] || fail "after the upgrade, the PATH: $(machine_path)"
[ "$(stat -c %A "$ini" | cut -c6)" = w ] || fail "after the upgrade, the settings file is not the users' to write"
# The earlier version over the later: refused, saying so, nothing changed.
msiexec /i "$msi" && fail "version $version installed over $later_version"
logged | grep -qF "A later version of QM-TAVO Loadwright $later_version is already installed" ||
  fail "the refused downgrade says: $(logged | tail -n 20)"
[ "$(entries)" = "$later_version QM-TAVO QM-TAVO Loadwright" ] && cmp -s user.ini "$ini" ||
  fail "the refused downgrade changed something: $(entries)"
# A repair (msiexec /fvomus, which Wine's msiexec takes only in this form) puts
# back a program and leaves the settings.
rm "$folder/tvf.exe"
msiexec /i later.msi REINSTALL=ALL REINSTALLMODE=vomus || fail "the repair: $(logged | tail -n 20)"
[ -f "$folder/tvf.exe" ] && cmp -s user.ini "$ini" || fail "the repair: tvf.exe or the settings: $(cat -A "$ini")"
# A bad ADDRESS changes nothing; a good one replaces the address, and only that.
msiexec /i later.msi ADDRESS=127.0.71 && fail "ADDRESS=127.0.71 taken by the installed product"
cmp -s user.ini "$ini" || fail "a refused ADDRESS changed the settings"
msiexec /i later.msi ADDRESS=127.0.71.3 || fail "ADDRESS=127.0.71.3 again: $(logged | tail -n 20)"
[ "$(cat "$ini")" = "$(network 127.0.71.3; printf '[Notes]\r\nsite=north\r\n')" ] ||
  fail "ADDRESS=127.0.71.3 over the user's file: $(cat -A "$ini")"
msiexec /x later.msi || fail "msiexec /x of $later_version: $(logged | tail -n 20)"
gone "the uninstall of $later_version"
finish
