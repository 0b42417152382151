#!/usr/bin/env bash
# Sets up the machine, builds every target and runs every suite: native, ASan+UBSan, TSan, and
# the Windows build under Wine. Prints ctest's summary of each. Exit code: 0 only if all pass.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/setup.sh

presets=(linux win64)
[ "${KELVARO_SANITIZERS:-1}" = 1 ] && presets+=(linux-asan linux-tsan)

failed=()
for p in "${presets[@]}"; do
  echo "=== $p: configure and build"
  cmake --preset "$p" >/dev/null
  cmake --build --preset "$p"
  echo "=== $p: tests"
  if ! ctest --preset "$p"; then failed+=("$p"); fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED suites: ${failed[*]}"
  exit 1
fi
echo "all suites passed: ${presets[*]}"
