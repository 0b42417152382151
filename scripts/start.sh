#!/usr/bin/env bash
# Sets up the machine, builds Kelvaro and starts it. By default Kelvaro.exe runs under Wine (the
# product as its users get it, on Wine's drive C:) and its page opens in chromium's app mode when
# a display is there; KELVARO_TARGET=linux starts the native build instead. Ctrl+C stops it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/setup.sh
target=${KELVARO_TARGET:-win64}
cmake --preset "$target" >/dev/null
cmake --build --preset "$target" --target kelvaro
if [ "$target" != win64 ]; then
  exec "build/$target/src/kelvaro" "$@"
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
