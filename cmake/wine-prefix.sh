#!/usr/bin/env bash
# Creates (once) the Wine prefix the win64 tests run in and starts its session (wineserver and
# the system processes) detached from ctest's pipes, kept alive between tests.
set -u
prefix=$1
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml="
mkdir -p "$prefix"
/usr/lib/wine/wineserver -p 120 </dev/null >/dev/null 2>&1
if [ ! -f "$prefix/system.reg" ]; then
  /usr/lib/wine/wine64 wineboot -i </dev/null >/dev/null 2>&1
else
  /usr/lib/wine/wine64 wineboot </dev/null >/dev/null 2>&1
fi
test -f "$prefix/system.reg" || { echo "wine prefix was not created in $prefix"; exit 1; }
echo "wine prefix ready: $prefix"
