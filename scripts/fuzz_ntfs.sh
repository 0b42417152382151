#!/usr/bin/env bash
# Fuzzes the NTFS file-table reader with libFuzzer under AddressSanitizer and UBSan.
#
#   scripts/fuzz_ntfs.sh [SECONDS] [-- LIBFUZZER OPTIONS...]
#   scripts/fuzz_ntfs.sh --runs N
#
# Builds build/fuzz (or $KELVARO_FUZZ_BUILD) with clang 16 (Debian's clang 14 cannot compile the
# code), only the fuzz target and its seed maker; writes the seed volumes into
# BUILD/ntfs-seeds and runs for SECONDS (60 by default), keeping what it learns in
# BUILD/ntfs-corpus and any crashing input in BUILD/ntfs-findings. Exits non-zero on a finding.
# With --runs, a bounded run for the test suite: N inputs from the seeds alone (a corpus of its
# own, emptied first), so it takes the same work every time whatever the machine's load.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
runs=""
seconds=60
if [ "${1:-}" = "--runs" ]; then
  runs="${2:?--runs needs a count}"
  shift 2
else
  seconds="${1:-60}"
  shift || true
fi
[ "${1:-}" = "--" ] && shift
build="${KELVARO_FUZZ_BUILD:-$root/build/fuzz}"
for tool in clang-16 clang++-16; do
  command -v "$tool" > /dev/null || { echo "fuzz_ntfs.sh: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done
# The C++ code is instrumented; the C libraries beside it (SQLite, which the reader never calls)
# are compiled plainly, or SQLite alone takes many minutes.
sanitize="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
# libstdc++ 12 offers <expected> only to compilers that announce C++20's concepts in full; clang
# 16 implements what it needs (conditionally trivial members) without announcing it.
concepts="-Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L"
cxxflags="$concepts -Wno-unknown-warning-option -fsanitize=fuzzer-no-link $sanitize -gline-tables-only"
if [ ! -f "$build/CMakeCache.txt" ]; then
  mkdir -p "$build"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1" \
    -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$sanitize" \
    -DKELVARO_FUZZ=ON > "$build/configure.log" 2>&1 || { cat "$build/configure.log" >&2; exit 1; }
fi
nice -n 10 cmake --build "$build" --target kelvaro_ntfs_fuzz kelvaro_ntfs_fuzz_seeds -j 1
mkdir -p "$build/ntfs-seeds" "$build/ntfs-corpus" "$build/ntfs-findings"
"$build/src/backend/ntfs/kelvaro_ntfs_fuzz_seeds" "$build/ntfs-seeds"
corpus="$build/ntfs-corpus"
limit=("-max_total_time=$seconds")
if [ -n "$runs" ]; then
  corpus="$build/ntfs-corpus-short"
  rm -rf "$corpus"
  mkdir -p "$corpus"
  limit=("-runs=$runs" "-seed=1")  # the same inputs every time
fi
# A volume of at most 128 KiB; a read that needs more than 512 MB or 10 s is a finding too.
exec "$build/src/backend/ntfs/kelvaro_ntfs_fuzz" "${limit[@]}" -max_len=131072 -timeout=10 \
  -malloc_limit_mb=512 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$build/ntfs-findings/" "$@" "$corpus" "$build/ntfs-seeds"
