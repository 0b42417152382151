#!/usr/bin/env bash
# Builds Kelvaro's Windows installer from packaging/kelvaro.wxs with wixl (msitools).
# Usage: build-msi.sh VERSION KELVARO_EXE ICON OUT.msi
#
# The product code is derived from the version (a name-based UUID under the upgrade code): a
# rebuilt package of the same version is the same product, so Windows repairs it instead of
# installing it a second time beside itself.
set -euo pipefail
if [ $# -ne 4 ]; then
  echo "usage: build-msi.sh VERSION KELVARO_EXE ICON OUT.msi" >&2
  exit 2
fi
version=$1 exe=$2 icon=$3 out=$4
here=$(cd "$(dirname "$0")" && pwd)
wxs="$here/kelvaro.wxs"
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "build-msi: \"$version\" is not major.minor.patch" >&2; exit 2; }
for f in "$exe" "$icon" "$wxs"; do
  [ -f "$f" ] || { echo "build-msi: $f is missing" >&2; exit 1; }
done

upgrade=$(sed -n 's/.*UpgradeCode="\({[0-9A-Fa-f-]*}\)".*/\1/p' "$wxs")
[ -n "$upgrade" ] || { echo "build-msi: no UpgradeCode in $wxs" >&2; exit 1; }
product=$(python3 -c 'import sys, uuid; print("{%s}" % str(uuid.uuid5(uuid.UUID(sys.argv[1]), "Kelvaro x64 " + sys.argv[2])).upper())' \
  "$upgrade" "$version")

# The size "Apps & features" shows, in KiB (Windows computes its own as well; Wine does not).
size_kb=$(( ($(stat -c %s "$exe") + 1023) / 1024 ))

tmp="$out.tmp"
rm -f "$tmp"
# wixl finds sources only by relative names: it works in a folder of its own.
stage=$(mktemp -d "$out.stage.XXXXXX")
trap 'rm -rf "$stage"' EXIT
cp "$exe" "$stage/Kelvaro.exe"
cp "$icon" "$stage/kelvaro.ico"
cp "$wxs" "$stage/kelvaro.wxs"
# wixl prints GLib warnings for attributes it ignores; what the rest relies on is checked below.
(cd "$stage" && wixl -a x64 -D "Version=$version" -D "ProductCode=$product" -D Exe=Kelvaro.exe -D Icon=kelvaro.ico \
  -D "SizeKB=$size_kb" -o package.msi kelvaro.wxs)
mv -f "$stage/package.msi" "$tmp"

# What wixl cannot express: files and a folder other than the component's own in RemoveFile.
# The self-update's leftovers in Program Files\Kelvaro\update (its checked copy, the old program
# kept aside during a failed update, the script) and that folder go on uninstall (mode 2).
# Windows takes the wildcard; Wine's installer deletes only files named outright, so the names
# the self-update uses are listed as well.
row=0
for name in '*' Kelvaro_Update.exe Kelvaro_Update.bat Kelvaro.exe.old; do
  msibuild "$tmp" -q "INSERT INTO \`RemoveFile\` (\`FileKey\`, \`Component_\`, \`FileName\`, \`DirProperty\`, \`InstallMode\`) VALUES ('RemoveUpdateFile$row', 'Program', '$name', 'UPDATEDIR', 2)"
  row=$((row + 1))
done
msibuild "$tmp" -q "INSERT INTO \`RemoveFile\` (\`FileKey\`, \`Component_\`, \`DirProperty\`, \`InstallMode\`) VALUES ('RemoveUpdateFolder', 'Program', 'UPDATEDIR', 2)"

# The package must say what the rest of the release relies on.
props=$(msiinfo export "$tmp" Property)
for want in "ProductVersion	$version" "ProductCode	$product" "UpgradeCode	$upgrade" "ALLUSERS	1" "ARPPRODUCTICON	"; do
  grep -q "^$want" <<<"$props" || { echo "build-msi: the package lacks \"$want\"" >&2; rm -f "$tmp"; exit 1; }
done
removes=$(msiinfo export "$tmp" RemoveFile)
grep -q "^RemoveUpdateFile0	Program	\*	UPDATEDIR	2" <<<"$removes" || { echo "build-msi: RemoveFile rows missing" >&2; rm -f "$tmp"; exit 1; }
mv -f "$tmp" "$out"
