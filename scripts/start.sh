#!/usr/bin/env bash
# Sets up the machine, builds Kelvaro and starts it: the native build by default, the Windows
# build under Wine with KELVARO_TARGET=win64.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/setup.sh
target=${KELVARO_TARGET:-linux}
cmake --preset "$target" >/dev/null
cmake --build --preset "$target"
if [ "$target" = win64 ]; then
  export WINEPREFIX=${WINEPREFIX:-$top/build/win64/wineprefix}
  exec cmake/wine-run.sh build/win64/src/Kelvaro.exe "$@"
fi
exec build/linux/src/kelvaro "$@"
