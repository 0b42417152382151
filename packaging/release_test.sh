#!/usr/bin/env bash
# The release files and their signatures, without Wine: an unsigned release says so and its files
# agree with each other (sums, update description, zip, installer's version); a release signed
# with a test publisher (password from a file, then from the environment) verifies, one altered
# byte in either signed file fails the verification; a wrong password and a plain-http address
# are refused before anything lands.
# Usage: release_test.sh WORK_DIR VERSION KELVARO_EXE ICON
set -uo pipefail
work=$(realpath -m "$1") version=$2 exe=$(realpath "$3") icon=$(realpath "$4")
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"
mkdir -p "$work"
cd "$work"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
name="Kelvaro-$version-x64"
export KELVARO_RELEASE_URL="https://downloads.example.test/kelvaro/$version/"
unset KELVARO_SIGN_PKCS12 KELVARO_SIGN_PASSWORD KELVARO_SIGN_PASSWORD_FILE KELVARO_SIGN_CAFILE KELVARO_SIGN_TIMESTAMP_URL

# --- a test publisher, its password in a file
bash "$here/test-publisher.sh" pki || { echo "FAIL: making the test publisher"; exit 1; }
password=$(cat pki/password)

check_files() { # dir signed(yes/no)
  local dir=$1 signed=$2
  for f in "$name.exe" "$name.msi" "$name-portable.zip" SHA256SUMS update.json; do
    [ -s "$dir/$f" ] || fail "$dir: $f missing"
  done
  (cd "$dir" && sha256sum --quiet -c SHA256SUMS) || fail "$dir: SHA256SUMS does not match"
  [ "$(wc -l <"$dir/SHA256SUMS")" -eq 3 ] || fail "$dir: SHA256SUMS lists $(wc -l <"$dir/SHA256SUMS") files"
  python3 - "$dir" "$name" "$version" <<'PY' || fail "$dir: update.json"
import hashlib, json, sys, zipfile
d, name, version = sys.argv[1:]
exe = open(f"{d}/{name}.exe", "rb").read()
u = json.load(open(f"{d}/update.json", encoding="utf-8"))
want = {"version": version, "url": f"https://downloads.example.test/kelvaro/{version}/{name}.exe",
        "size": len(exe), "sha256": hashlib.sha256(exe).hexdigest()}
for k, v in want.items():
    assert u.get(k) == v, f"{k}: {u.get(k)!r} != {v!r}"
assert u["changelog"] and u["changelog"] == u["changelog"].strip(), "changelog"
z = zipfile.ZipFile(f"{d}/{name}-portable.zip")
assert sorted(z.namelist()) == ["Kelvaro.exe", "README.txt"], z.namelist()
assert z.read("Kelvaro.exe") == exe, "the zip holds the release's program"
readme = z.read("README.txt").decode()
assert f"Kelvaro {version}" in readme and "@VERSION@" not in readme and "\r\n" in readme, "readme"
PY
  grep -q "^ProductVersion	$version" <<<"$(msiinfo export "$dir/$name.msi" Property)" || fail "$dir: the installer's version"
  # A newer version installed stops an older package with its message; older ones are replaced.
  grep -q "^NOT WIX_DOWNGRADE_DETECTED	A newer version of Kelvaro is already installed. " \
    <<<"$(msiinfo export "$dir/$name.msi" LaunchCondition)" || fail "$dir: the downgrade refusal"
  upgrade=$(msiinfo export "$dir/$name.msi" Upgrade)
  grep -qE "^\{[0-9A-F-]+\}		$version		1		WIX_UPGRADE_DETECTED" <<<"$upgrade" || fail "$dir: older versions are not replaced: $upgrade"
  # The installer carries the release's program, byte for byte.
  rm -rf "$dir/x" && mkdir "$dir/x" && (cd "$dir/x" && msiextract -C . "../$name.msi" >/dev/null) || fail "$dir: msiextract"
  cmp -s "$(find "$dir/x" -name Kelvaro.exe | head -1)" "$dir/$name.exe" || fail "$dir: the installer's Kelvaro.exe is not the release's"
  rm -rf "$dir/x"
  for f in "$name.exe" "$name.msi"; do
    if [ "$signed" = yes ]; then
      osslsigncode verify -in "$dir/$f" -CAfile pki/root.crt >"$dir/$f.verify" 2>&1 || fail "$dir: $f does not verify: $(tail -3 "$dir/$f.verify")"
      grep -q "Kelvaro Release Test Publisher" "$dir/$f.verify" || fail "$dir: $f is not signed by the test publisher"
      # One byte altered after signing: the digest no longer matches.
      cp "$dir/$f" "$dir/altered-$f"
      python3 -c 'import sys; p = sys.argv[1]; b = bytearray(open(p, "rb").read()); b[len(b) // 2] ^= 0x01; open(p, "wb").write(b)' "$dir/altered-$f"
      if osslsigncode verify -in "$dir/altered-$f" -CAfile pki/root.crt >/dev/null 2>&1; then fail "$dir: altered $f still verifies"; fi
      rm -f "$dir/altered-$f"
    else
      if osslsigncode verify -in "$dir/$f" >/dev/null 2>&1; then fail "$dir: $f of an unsigned release verifies"; fi
    fi
  done
}

# --- unsigned
bash "$here/make-release.sh" "$version" "$exe" "$icon" unsigned >unsigned.log 2>&1 || fail "unsigned release: $(cat unsigned.log)"
grep -q "UNSIGNED" unsigned.log || fail "an unsigned release does not say so: $(cat unsigned.log)"
check_files unsigned no

# --- signed, the password from a file
KELVARO_SIGN_PKCS12=pki/publisher.p12 KELVARO_SIGN_PASSWORD_FILE=pki/password KELVARO_SIGN_CAFILE=pki/root.crt \
  bash "$here/make-release.sh" "$version" "$exe" "$icon" signed >signed.log 2>&1 || fail "signed release: $(cat signed.log)"
grep -q "UNSIGNED" signed.log && fail "a signed release says it is unsigned"
check_files signed yes

# --- signed, the password from the environment
KELVARO_SIGN_PKCS12=pki/publisher.p12 KELVARO_SIGN_PASSWORD="$password" KELVARO_SIGN_CAFILE=pki/root.crt \
  bash "$here/make-release.sh" "$version" "$exe" "$icon" signed-env >signed-env.log 2>&1 || fail "signed release (env): $(cat signed-env.log)"
check_files signed-env yes

# --- refusals: nothing lands
KELVARO_SIGN_PKCS12=pki/publisher.p12 KELVARO_SIGN_PASSWORD="wrong" \
  bash "$here/make-release.sh" "$version" "$exe" "$icon" wrong-password >wrong.log 2>&1 && fail "a wrong password was accepted"
[ -z "$(ls -A wrong-password 2>/dev/null)" ] || fail "a refused release left files: $(ls -A wrong-password)"
KELVARO_RELEASE_URL="http://downloads.example.test/kelvaro" \
  bash "$here/make-release.sh" "$version" "$exe" "$icon" plain-http >http.log 2>&1 && fail "a plain-http address was accepted"
grep -q "must be https" http.log || fail "the plain-http refusal says why: $(cat http.log)"
[ -z "$(ls -A plain-http 2>/dev/null)" ] || fail "a refused release left files"

if [ "$failures" -gt 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
rm -rf "$work"
echo "release files test passed"
