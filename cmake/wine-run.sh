#!/usr/bin/env bash
# Runs a Windows program under Wine with the build tree's own prefix (WINEPREFIX, default
# ./wineprefix). Wine's session processes (wineserver, services.exe, ...) outlive the program
# and inherit its descriptors; if those were ctest's pipes, ctest would wait for them until its
# time-out. So the program writes into a temporary file that is copied out when it ends.
set -u
: "${WINEPREFIX:=$PWD/wineprefix}"
export WINEPREFIX
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree=;mshtml=}"
out=$(mktemp)
trap 'rm -f "$out"' EXIT
/usr/lib/wine/wine64 "$@" </dev/null >"$out" 2>&1
rc=$?
cat "$out"
exit $rc
