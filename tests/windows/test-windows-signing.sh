#!/usr/bin/env bash
# Authenticode signing as a build option. Makes a throwaway self-signed code-signing certificate
# with openssl in a temporary folder, configures a build folder of its own with it
# (build/windows-signed), builds the program, the setup checks, the ZIP, the NSIS installer and the
# MSI, and verifies with osslsigncode, that certificate as the only CA: the .exe inside the MSI
# and inside the ZIP, the NSIS installer, its uninstaller and the .exe it holds (both taken out
# with 7-Zip), the MSI, kestrin-setup.exe and kestrin-setup.dll; each signature SHA-256. Checks
# that the password is in no file of the build folder, that a certificate that did not sign is
# refused, that half the settings fail the configure step, and that the unsigned build (the
# windows preset) still builds, says so and carries no signature.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# shellcheck source=tests/windows/checks.sh
. "$root/tests/windows/checks.sh"
cd "$root"

"$root/scripts/install-deps.sh" g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 nsis msitools \
  osslsigncode openssl p7zip-full

work="$(mktemp -d "${TMPDIR:-/tmp}/kestrin-signing.XXXXXX")"
trap 'rm -rf "$work"' EXIT
trap 'echo "stopped at ${BASH_SOURCE[0]}:$LINENO by: $BASH_COMMAND" >&2' ERR

# A code-signing certificate of the test's own, valid for two days, and its PKCS#12 file.
certificate() {
  local name="$1"
  openssl req -x509 -newkey rsa:3072 -sha256 -days 2 -nodes -keyout "$work/$name.key" -out "$work/$name.pem" \
    -subj "/CN=Kestrin daemon test signing ($name)/O=the Kestrin daemon authors" \
    -addext "basicConstraints=critical,CA:FALSE" -addext "keyUsage=critical,digitalSignature" \
    -addext "extendedKeyUsage=codeSigning" 2>/dev/null
}
certificate signer
certificate stranger
password="$(head -c 24 /dev/urandom | base64 | tr -d '/+=')"
printf '%s' "$password" >"$work/password"
openssl pkcs12 -export -inkey "$work/signer.key" -in "$work/signer.pem" -out "$work/signer.p12" \
  -passout "file:$work/password"

# Half the settings is a configure error, not an unsigned build.
if cmake --preset windows -B "$work/half" -DKESTRIN_SIGN_PKCS12="$work/signer.p12" >"$work/half.log" 2>&1; then
  fail "configure with KESTRIN_SIGN_PKCS12 alone succeeded"
elif grep -q "Signing needs both KESTRIN_SIGN_PKCS12 and KESTRIN_SIGN_PASSWORD_FILE" "$work/half.log"; then
  pass "configure with KESTRIN_SIGN_PKCS12 alone fails, naming both settings"
else
  fail "configure with KESTRIN_SIGN_PKCS12 alone failed otherwise: $(tail -5 "$work/half.log")"
fi

build="$root/build/windows-signed"
cmake --preset windows -B "$build" -DKESTRIN_SIGN_PKCS12="$work/signer.p12" \
  -DKESTRIN_SIGN_PASSWORD_FILE="$work/password" -DKESTRIN_SIGN_TIMESTAMP_URL= >"$work/configure.log"
if grep -qF -- "-- Authenticode signing: $work/signer.p12, SHA-256, no time stamp" "$work/configure.log"; then
  pass "configure says it signs, with which file"
else
  fail "configure does not say it signs: $(grep -i sign "$work/configure.log" || true)"
fi
# Files signed in an earlier run carry that run's certificate: they are linked and signed again.
rm -f "$build/kestrin-daemon.exe" "$build"/packaging/windows/setup/kestrin-setup.{exe,dll} "$build"/*.msi \
  "$build"/kestrin-daemon-*-win64.{exe,zip}
cmake --build "$build" --parallel 2 --target all msi
(cd "$build" && cpack -G ZIP >/dev/null && cpack -G NSIS >/dev/null)

version="$(buildSetting "$build" CMAKE_PROJECT_VERSION)"
msi="$build/kestrin-daemon-$version-win64.msi"
zip="$build/kestrin-daemon-$version-win64.zip"
installer="$build/kestrin-daemon-$version-win64.exe"

if grep -rqF -- "$password" "$build"; then
  fail "the password is in the build folder: $(grep -rlF -- "$password" "$build" | head -3)"
else
  pass "the password is in no file of the build folder"
fi

# The file carries one SHA-256 Authenticode signature that the signer's certificate verifies.
verifySigned() {
  local what="$1" file="$2" out
  if [ ! -s "$file" ]; then fail "$what: no file $file"; return; fi
  if out="$(osslsigncode verify -CAfile "$work/signer.pem" -in "$file" 2>&1)" &&
     grep -qx "Succeeded" <<<"$out" && grep -Eq "^Message digest algorithm +: SHA256" <<<"$out" &&
     grep -q "Number of verified signatures: 1" <<<"$out"; then
    pass "$what: signed, SHA-256, verified"
  else
    fail "$what: not verified: $(tail -4 <<<"$out" | tr '\n' ' ')"
  fi
}

verifySigned "kestrin-daemon.exe, built" "$build/kestrin-daemon.exe"
verifySigned "kestrin-setup.exe" "$build/packaging/windows/setup/kestrin-setup.exe"
verifySigned "kestrin-setup.dll" "$build/packaging/windows/setup/kestrin-setup.dll"
verifySigned "the MSI" "$msi"
verifySigned "the NSIS installer" "$installer"

mkdir -p "$work/msi" "$work/zip" "$work/nsis"
msiextract -C "$work/msi" "$msi" >/dev/null
verifySigned "kestrin-daemon.exe inside the MSI" "$(find "$work/msi" -name kestrin-daemon.exe | head -1)"
python3 - "$zip" "$work/zip" <<'PY'
import sys, zipfile
zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])
PY
verifySigned "kestrin-daemon.exe inside the ZIP" "$(find "$work/zip" -name kestrin-daemon.exe | head -1)"
# 7-Zip takes the NSIS installer apart: the files it installs and the uninstaller it writes.
7z x -y -o"$work/nsis" "$installer" >/dev/null
verifySigned "the NSIS uninstaller" "$work/nsis/Uninstall.exe"
verifySigned "kestrin-daemon.exe inside the NSIS installer" "$work/nsis/kestrin-daemon.exe"

if (osslsigncode verify -CAfile "$work/stranger.pem" -in "$installer" 2>&1 || true) | grep -qx "Succeeded"; then
  fail "a certificate that did not sign the installer verifies it"
else
  pass "a certificate that did not sign the installer does not verify it"
fi

# The unsigned build: the windows preset, as every other Windows test builds it.
cmake --preset windows >"$work/unsigned.log"
if grep -qF -- "-- Authenticode signing: off, the build is unsigned" "$work/unsigned.log"; then
  pass "the windows preset says it is unsigned"
else
  fail "the windows preset does not say it is unsigned: $(grep -i sign "$work/unsigned.log" || true)"
fi
cmake --build --preset windows --parallel 2
unsigned="$(osslsigncode verify -in "$root/build/windows/kestrin-daemon.exe" 2>&1 || true)"
if grep -q "No signature found" <<<"$unsigned"; then
  pass "the unsigned build builds a program without a signature"
else
  fail "the unsigned build's program: $(tail -2 <<<"$unsigned")"
fi

finish "signing"
