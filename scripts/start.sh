#!/usr/bin/env bash
# Sets up the machine, builds Kelvaro and starts it. By default Kelvaro.exe runs under Wine (the
# product as its users get it, on Wine's drive C:) and its page opens in chromium's app mode when
# a display is there; KELVARO_TARGET=linux starts the native build instead. Ctrl+C stops it.
# Unless KELVARO_API_BASE names a cloud service, the reference one (kelvaro-api) starts on
# 127.0.0.1 with its data in the user's data folder, Kelvaro is pointed at it, and it stops
# with Kelvaro.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/setup.sh
target=${KELVARO_TARGET:-win64}
cmake --preset "$target" >/dev/null
cmake --build --preset "$target" --target kelvaro

api=""
stop_api() {
  if [ -n "$api" ]; then
    kill -TERM "$api" 2>/dev/null || true
    wait "$api" 2>/dev/null || true
    api=""
  fi
}
if [ -z "${KELVARO_API_BASE:-}" ]; then
  cmake --preset linux >/dev/null
  cmake --build --preset linux --target kelvaro_api
  cloud=${XDG_DATA_HOME:-$HOME/.local/share}/kelvaro/cloud
  mkdir -p "$cloud"
  chmod 700 "$cloud"
  apiwork=$(mktemp -d)
  mkfifo "$apiwork/out"
  KELVARO_SKIP_SETUP=1 KELVARO_API_PORT=${KELVARO_API_PORT:-0} bash scripts/start-api.sh \
    >"$apiwork/out" 2>>"$cloud/kelvaro-api.log" &
  api=$!
  exec 4<"$apiwork/out"
  rm -rf "$apiwork"
  listening=""
  while IFS= read -r line <&4; do
    case $line in KELVARO_API_LISTENING=*) listening=${line#KELVARO_API_LISTENING=}; break ;; esac
  done
  if [ -z "$listening" ]; then
    echo "the reference cloud service did not start; its log: $cloud/kelvaro-api.log" >&2
    stop_api
    exit 1
  fi
  export KELVARO_API_BASE="http://$listening"
  echo "reference cloud service on $KELVARO_API_BASE (log: $cloud/kelvaro-api.log)"
fi
trap stop_api EXIT

if [ "$target" != win64 ]; then
  set +e
  "build/$target/src/kelvaro" "$@"
  exit $?
fi

# A prefix of its own outside the build tree, so the history survives rebuilds and test runs.
export WINEPREFIX=${WINEPREFIX:-${XDG_DATA_HOME:-$HOME/.local/share}/kelvaro/wineprefix}
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml="
echo "preparing the Wine prefix $WINEPREFIX (the first time takes a minute)"
bash cmake/wine-prefix.sh "$WINEPREFIX" >/dev/null

# Wine's drive C: has no Edge or Chrome, so Kelvaro serves headless and this machine's chromium
# shows the page.
work=$(mktemp -d)
mkfifo "$work/out"
KELVARO_HEADLESS=1 /usr/lib/wine/wine64 build/win64/src/Kelvaro.exe "$@" <&0 >"$work/out" &
kelvaro=$!
stop() { kill -INT "$kelvaro" 2>/dev/null || true; }
trap stop INT TERM
exec 3<"$work/out"
url=""
while IFS= read -r line <&3; do
  case $line in
    KELVARO_URL=*) url=${line#KELVARO_URL=}; echo "$line"; break ;;
    *) echo "$line" ;;
  esac
done
cat <&3 &

if [ -n "$url" ]; then
  if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && command -v chromium >/dev/null; then
    profile="$(dirname "$WINEPREFIX")/chromium-profile"
    mkdir -p "$profile"
    echo "opening the page in chromium; closing its window stops Kelvaro"
    sandbox=()
    # chromium refuses to start as root with its sandbox on
    [ "$(id -u)" = 0 ] && sandbox=(--no-sandbox)
    # The launch token never goes on chromium's command line, which every user can read: chromium
    # starts on a page of this user's own (in the private work folder) that forwards to it.
    (umask 077 && printf '<!doctype html><meta charset="utf-8"><meta http-equiv="refresh" content="0;url=%s"><title>Kelvaro</title>\n' \
      "$url" >"$work/launch.html")
    chromium "${sandbox[@]}" --app="file://$work/launch.html" --window-size=1200,800 --user-data-dir="$profile" \
      --no-first-run --no-default-browser-check >/dev/null 2>&1 || true
    stop
  else
    echo "open the URL above in a browser on this machine; Ctrl+C stops Kelvaro"
  fi
fi
set +e
# A stop signal interrupts wait; wait again until Kelvaro has shut down.
while :; do
  wait "$kelvaro"
  rc=$?
  kill -0 "$kelvaro" 2>/dev/null || break
done
rm -rf "$work"
exit $rc
