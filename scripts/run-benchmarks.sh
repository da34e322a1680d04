#!/bin/sh
# Every benchmark, each figure beside its target: builds the Linux library for release and the
# Windows DLL in folders of their own (build/bench-posix, build/bench-win32), runs the Windows
# benchmarks under Wine in that build's private prefix, then the Linux ones, which set their
# read loop beside the same loop under Wine. Exits non-zero when any target is missed.
#
#   scripts/run-benchmarks.sh [Google Benchmark flags for the Linux benchmarks]
#
# The Linux hives (up to a million values, some 150 MB) are made in a new folder below /tmp
# and removed at the end; QUORVEL_BENCH_DIR=/some/dir puts them there instead.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/install-dependencies.sh

jobs=$(nproc)
posix="$root/build/bench-posix"
win32="$root/build/bench-win32"
cmake --preset posix -B "$posix" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$posix" -j "$jobs" --target quorvel_benchmarks quorvel_tool
cmake --preset win32 -B "$win32" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$win32" -j "$jobs" --target wine_overhead_benchmark wine_reads_benchmark

QUORVEL_WIN32_BUILD="$win32"
. scripts/wine-session.sh

status=0
echo "== Under Wine: what quorvel.dll adds to advapi32"
"$win32/wine-run.sh" "$win32/bin/wine_overhead_benchmark.exe" || status=1

echo "== Under Wine: the Linux benchmarks' read loop"
wine_us=""
if wine_line=$("$win32/wine-run.sh" "$win32/bin/wine_reads_benchmark.exe"); then
    echo "$wine_line"
    wine_us=$(echo "$wine_line" | sed -n 's/.*GetValueData_us=\([0-9.]*\).*/\1/p')
fi
[ -n "$wine_us" ] || echo "run-benchmarks: no figure from the read loop under Wine" >&2

echo "== Linux"
set -- ${wine_us:+"--wine_get_value_data_us=$wine_us"} "$@"
if [ -n "${QUORVEL_BENCH_DIR:-}" ]; then
    mkdir -p "$QUORVEL_BENCH_DIR"
    set -- "--registry_dir=$QUORVEL_BENCH_DIR" "$@"
fi
"$posix/bin/quorvel_benchmarks" "$@" || status=1

echo "== Linux: importing a large .reg file"
sh benchmarks/import_benchmark.sh "$posix/bin/quorvel" "${QUORVEL_BENCH_DIR:-${TMPDIR:-/tmp}}" ||
    status=1

if [ "$status" -ne 0 ]; then
    echo "run-benchmarks: a target was missed" >&2
    exit 1
fi
echo "run-benchmarks: every target met"
