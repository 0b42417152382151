#!/usr/bin/env bash
# Builds a release of Kelvaro into dist/: the installer, the portable zip, the program the
# self-update downloads, SHA256SUMS and update.json (see packaging/make-release.sh for the
# signing and address settings). Sets the machine up and builds the win64 preset first, like
# scripts/start.sh and scripts/test.sh.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/setup.sh
cmake --preset win64 >/dev/null
cmake --build --preset win64 --target kelvaro

inputs=build/win64/packaging/release-inputs.txt
[ -f "$inputs" ] || { echo "release: $inputs is missing (are wixl and osslsigncode installed?)" >&2; exit 1; }
version="" exe="" icon=""
while IFS='=' read -r key value; do
  case $key in
    version) version=$value ;;
    exe) exe=$value ;;
    icon) icon=$value ;;
  esac
done <"$inputs"
# The icon is drawn by the build of the program; check, so a half-built tree fails clearly.
[ -f "$exe" ] && [ -f "$icon" ] || { echo "release: the build left no $exe or $icon" >&2; exit 1; }

out="$top/dist"
rm -rf "$out"
bash packaging/make-release.sh "$version" "$exe" "$icon" "$out"
