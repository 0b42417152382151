#!/usr/bin/env bash
# Builds and starts kelvaro-api, the reference cloud service, for development: plain HTTP on
# 127.0.0.1, port KELVARO_API_PORT (default 8765; 0 picks a free one), its SQLite file in the
# user's data folder (${XDG_DATA_HOME:-~/.local/share}/kelvaro/cloud/kelvaro-api.db).
# When it accepts connections it prints KELVARO_API_LISTENING=127.0.0.1:PORT on stdout (build
# output goes to stderr); point Kelvaro at it with KELVARO_API_BASE=http://127.0.0.1:PORT.
# Ctrl+C or SIGTERM stops it. Extra arguments go to kelvaro-api (see kelvaro-api --help).
# KELVARO_SKIP_SETUP=1 skips scripts/setup.sh (for callers that ran it already).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
if [ "${KELVARO_SKIP_SETUP:-}" != 1 ]; then
  bash scripts/setup.sh >&2
fi
cmake --preset linux >&2
cmake --build --preset linux --target kelvaro_api >&2
data=${XDG_DATA_HOME:-$HOME/.local/share}/kelvaro/cloud
mkdir -p "$data"
chmod 700 "$data"
exec build/linux/server/kelvaro-api --listen 127.0.0.1 --port "${KELVARO_API_PORT:-8765}" --db "$data/kelvaro-api.db" "$@"
