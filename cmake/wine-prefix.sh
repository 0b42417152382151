#!/usr/bin/env bash
# Creates (once) the Wine prefix the win64 tests run in and starts its session (wineserver and
# the system processes) detached from ctest's pipes, kept alive between tests.
set -u
prefix=$1
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml="
mkdir -p "$prefix"
/usr/lib/wine/wineserver -p 120 </dev/null >/dev/null 2>&1
# The registry files reach the disk only when the server flushes them, so readiness is our
# own marker, written once wineboot has finished.
if [ ! -f "$prefix/.kelvaro-ready" ]; then
  if ! /usr/lib/wine/wine64 wineboot -i </dev/null >"$prefix/wineboot.log" 2>&1; then
    echo "wineboot failed in $prefix:"; cat "$prefix/wineboot.log"; exit 1
  fi
  touch "$prefix/.kelvaro-ready"
  # The session that created the prefix can be left with two service managers whose database
  # stays locked (no service starts: no task scheduler, no RPC), so a fresh one replaces it.
  /usr/lib/wine/wineserver -k </dev/null >/dev/null 2>&1
  /usr/lib/wine/wineserver -w </dev/null >/dev/null 2>&1
  /usr/lib/wine/wineserver -p 120 </dev/null >/dev/null 2>&1
fi
/usr/lib/wine/wine64 wineboot </dev/null >/dev/null 2>&1
test -d "$prefix/drive_c/windows/system32" || { echo "wine prefix was not created in $prefix"; exit 1; }
echo "wine prefix ready: $prefix"
