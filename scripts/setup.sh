#!/usr/bin/env bash
# Installs every tool and library Kelvaro needs on a Debian 12 machine and fetches the
# sources the Windows build compiles itself (Debian source packages) into .cache/.
# Idempotent: a second run only checks.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cache="$top/.cache"
mkdir -p "$cache"

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive

mapfile -t pkgs < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' "$top/scripts/apt-packages.txt" | grep -v '^$')

# deb-src entries for the suites the machine already uses, so `apt-get source` works.
srcfile=/etc/apt/sources.list.d/kelvaro-deb-src.sources
if [ ! -f "$srcfile" ]; then
  tmp=$(mktemp)
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    [ "$f" = "$srcfile" ] && continue
    grep -q 'debian' "$f" || continue
    sed -E 's/^Types:.*$/Types: deb-src/' "$f" >>"$tmp"
    echo >>"$tmp"
  done
  if [ -f /etc/apt/sources.list ]; then
    grep -E '^deb ' /etc/apt/sources.list | grep debian | sed 's/^deb /deb-src /' >"${tmp}.list" || true
    [ -s "${tmp}.list" ] && $SUDO cp "${tmp}.list" /etc/apt/sources.list.d/kelvaro-deb-src.list
  fi
  [ -s "$tmp" ] && $SUDO cp "$tmp" "$srcfile"
  rm -f "$tmp" "${tmp}.list"
  rm -f "$cache/.apt-updated"
fi

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ! -f "$cache/.apt-updated" ] || [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update -qq
  touch "$cache/.apt-updated"
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Debian source packages for what the Windows build compiles itself.
fetch_src() { # name
  local name=$1
  if ! ls -d "$cache/src/$name"-*/ >/dev/null 2>&1; then
    mkdir -p "$cache/src"
    (cd "$cache/src" && apt-get source -qq "$name" >/dev/null 2>&1) || {
      echo "setup: apt-get source $name failed" >&2; exit 1; }
  fi
}
fetch_src sqlite3
fetch_src cpp-httplib
fetch_src googletest

# The SQLite amalgamation, built once from the source tree.
if [ ! -f "$cache/sqlite/sqlite3.c" ]; then
  sdir=$(ls -d "$cache/src/sqlite3"-*/ | head -1)
  bdir="$cache/sqlite-build"
  rm -rf "$bdir"; mkdir -p "$bdir"
  (cd "$bdir" && "$sdir/configure" >/dev/null && make -s sqlite3.c >/dev/null)
  mkdir -p "$cache/sqlite"
  cp "$bdir/sqlite3.c" "$bdir/sqlite3.h" "$cache/sqlite/"
  [ -f "$bdir/sqlite3ext.h" ] && cp "$bdir/sqlite3ext.h" "$cache/sqlite/" || cp "$sdir/src/sqlite3ext.h" "$cache/sqlite/"
  rm -rf "$bdir"
fi

if [ ! -f "$cache/httplib/httplib.h" ]; then
  hdir=$(ls -d "$cache/src/cpp-httplib"-*/ | head -1)
  mkdir -p "$cache/httplib"
  cp "$hdir/httplib.h" "$cache/httplib/"
fi

if [ ! -e "$cache/googletest" ]; then
  gdir=$(ls -d "$cache/src/googletest"-*/ | head -1)
  ln -s "$gdir" "$cache/googletest"
fi
# nlohmann/json is header-only; the cross build sees it through its own include folder,
# never through /usr/include (glibc headers must not reach the mingw compiler).
mkdir -p "$cache/include"
[ -e "$cache/include/nlohmann" ] || ln -s /usr/include/nlohmann "$cache/include/nlohmann"

# The page: npm packages from the lock file (again only when it changed), then the built page in
# frontend/dist, which the build seals into the program (rebuilt when a source is newer).
page="$top/frontend"
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "setup: the page needs Node.js 20.19 or newer with npm" >&2; exit 1
fi
lockhash=$(sha256sum "$page/package-lock.json" | cut -d' ' -f1)
if [ "$(cat "$page/node_modules/.kelvaro-lock" 2>/dev/null)" != "$lockhash" ]; then
  echo "setup: npm ci in frontend"
  (cd "$page" && npm ci --no-audit --no-fund --loglevel=error)
  echo "$lockhash" >"$page/node_modules/.kelvaro-lock"
fi
if [ ! -f "$page/dist/index.html" ] || [ -n "$(find "$page/src" "$page/package-lock.json" "$page/vite.config.ts" \
     "$page/tsconfig.json" -newer "$page/dist/index.html" -print -quit)" ]; then
  echo "setup: building the page"
  (cd "$page" && npm run --silent build >/dev/null)
fi

# A fresh Wine prefix takes ~10 s to create; the test harness does that inside each build tree.
echo "setup: ready"
