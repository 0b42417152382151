#!/usr/bin/env bash
# Makes the files of one release from a built Kelvaro.exe, into OUT_DIR:
#   Kelvaro-<version>-x64.exe           the program, what the self-update downloads
#   Kelvaro-<version>-x64.msi           the installer (packaging/build-msi.sh)
#   Kelvaro-<version>-x64-portable.zip  the program and a short read-me
#   SHA256SUMS                          sha256sum's form, for the three above
#   update.json                         the update description: version, url, size, sha256, changelog
# Usage: make-release.sh VERSION KELVARO_EXE ICON OUT_DIR
#
# Environment:
#   KELVARO_RELEASE_URL    where the files will be served; update.json's "url" is
#                          <it>/Kelvaro-<version>-x64.exe. https, or http on a loopback address
#                          (the program refuses anything else). Default https://releases.kelvaro.com/<version>.
#   KELVARO_RELEASE_NOTES  a file with the changelog text (default packaging/release-notes.txt).
#   KELVARO_SIGN_PKCS12    the publisher's certificate and key (PKCS#12). Without it the release
#                          is unsigned, and says so.
#   KELVARO_SIGN_PASSWORD_FILE or KELVARO_SIGN_PASSWORD
#                          the PKCS#12 password, from a file or the environment; it reaches
#                          osslsigncode on its standard input, never on a command line.
#   KELVARO_SIGN_TIMESTAMP_URL  an RFC 3161 time-stamping service (keeps signatures valid after
#                          the certificate expires).
#   KELVARO_SIGN_CAFILE    the roots the signatures are checked against after signing (default
#                          the system's).
set -euo pipefail
if [ $# -ne 4 ]; then
  echo "usage: make-release.sh VERSION KELVARO_EXE ICON OUT_DIR" >&2
  exit 2
fi
version=$1 exe=$2 icon=$3 out=$4
here=$(cd "$(dirname "$0")" && pwd)
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "release: \"$version\" is not major.minor.patch" >&2; exit 2; }
[ -f "$exe" ] || { echo "release: $exe is missing" >&2; exit 1; }

base=${KELVARO_RELEASE_URL:-https://releases.kelvaro.com/$version}
base=${base%/}
if [[ ! $base =~ ^https://[^/?#]+ ]] && [[ ! $base =~ ^http://(127\.[0-9]+\.[0-9]+\.[0-9]+|localhost|\[::1\])(:[0-9]+)?(/|$) ]]; then
  echo "release: KELVARO_RELEASE_URL must be https (or http on a loopback address): $base" >&2
  exit 2
fi
notes=${KELVARO_RELEASE_NOTES:-$here/release-notes.txt}
[ -f "$notes" ] || { echo "release: the changelog $notes is missing" >&2; exit 1; }

name="Kelvaro-$version-x64"
mkdir -p "$out"
work=$(mktemp -d "$out/.work.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Signing: the program first (the installer and the zip carry the signed one), then the installer.
signer=${KELVARO_SIGN_PKCS12:-}
sign() { # in out
  local in=$1 to=$2
  local args=(sign -pkcs12 "$signer" -readpass - -h sha256 -n Kelvaro)
  [ -n "${KELVARO_SIGN_TIMESTAMP_URL:-}" ] && args+=(-ts "$KELVARO_SIGN_TIMESTAMP_URL")
  rm -f "$to"
  if [ -n "${KELVARO_SIGN_PASSWORD_FILE:-}" ]; then
    osslsigncode "${args[@]}" -in "$in" -out "$to" <"$KELVARO_SIGN_PASSWORD_FILE" >/dev/null
  else
    # printf is the shell's own: the password is on no command line.
    printf '%s' "${KELVARO_SIGN_PASSWORD:-}" | osslsigncode "${args[@]}" -in "$in" -out "$to" >/dev/null
  fi
  local check=(verify -in "$to")
  [ -n "${KELVARO_SIGN_CAFILE:-}" ] && check+=(-CAfile "$KELVARO_SIGN_CAFILE")
  if ! osslsigncode "${check[@]}" >"$work/verify.log" 2>&1; then
    cat "$work/verify.log" >&2
    echo "release: the signature of $(basename "$to") does not verify" >&2
    exit 1
  fi
}
if [ -n "$signer" ]; then
  [ -r "$signer" ] || { echo "release: cannot read the certificate $signer" >&2; exit 1; }
  if [ -n "${KELVARO_SIGN_PASSWORD_FILE:-}" ] && [ ! -r "$KELVARO_SIGN_PASSWORD_FILE" ]; then
    echo "release: cannot read the password file $KELVARO_SIGN_PASSWORD_FILE" >&2
    exit 1
  fi
  sign "$exe" "$work/$name.exe"
else
  cp "$exe" "$work/$name.exe"
fi

bash "$here/build-msi.sh" "$version" "$work/$name.exe" "$icon" "$work/$name.unsigned.msi"
if [ -n "$signer" ]; then
  sign "$work/$name.unsigned.msi" "$work/$name.msi"
  rm -f "$work/$name.unsigned.msi"
else
  mv "$work/$name.unsigned.msi" "$work/$name.msi"
fi

# The portable zip: Kelvaro.exe and README.txt (Windows line ends).
python3 - "$work/$name-portable.zip" "$work/$name.exe" "$here/portable-readme.txt" "$version" <<'PY'
import sys, zipfile
out, exe, readme, version = sys.argv[1:]
text = open(readme, encoding="utf-8").read().replace("@VERSION@", version).replace("\n", "\r\n")
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
    z.write(exe, "Kelvaro.exe")
    z.writestr("README.txt", text.encode("utf-8"))
PY

# The update description; the changelog is the notes' text without surrounding blank lines.
python3 - "$work/update.json" "$version" "$base/$name.exe" "$work/$name.exe" "$notes" <<'PY'
import hashlib, json, os, sys
out, version, url, exe, notes = sys.argv[1:]
data = open(exe, "rb").read()
changelog = open(notes, encoding="utf-8").read().strip()
desc = {"version": version, "url": url, "size": len(data), "sha256": hashlib.sha256(data).hexdigest(), "changelog": changelog}
with open(out, "w", encoding="utf-8") as f:
    json.dump(desc, f, ensure_ascii=False, indent=2)
    f.write("\n")
PY

(cd "$work" && sha256sum "$name.exe" "$name.msi" "$name-portable.zip" >SHA256SUMS)
for f in "$name.exe" "$name.msi" "$name-portable.zip" SHA256SUMS update.json; do
  mv -f "$work/$f" "$out/$f"
done

if [ -n "$signer" ]; then
  echo "release: $name signed with $(basename "$signer")"
else
  echo "release: $name is UNSIGNED (no KELVARO_SIGN_PKCS12): Windows warns before it runs, and an unsigned program accepts updates signed by anyone"
fi
echo "release: files in $out"
