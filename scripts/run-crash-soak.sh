#!/bin/sh
# A longer crash soak than CI runs: the service's kill, power-loss and disk-fault tests with
# fixtures QUORVEL_CRASH_SCALE times as large (default 8: streams of 128 writes, checkpoints
# of 1,200 values), each round killing every write and sync point in turn, over and over
# until one fails or the rounds are done. Not part of scripts/run-tests.sh.
#
#   scripts/run-crash-soak.sh [ROUNDS] [BUILD_DIR]    (default 5 rounds, build/posix)
set -eu
cd "$(dirname "$0")/.."
rounds=${1:-5}
export QUORVEL_CRASH_SCALE="${QUORVEL_CRASH_SCALE:-8}"
build=${2:-build/posix}
if [ ! -x "$build/bin/quorvel_service_fault_tests" ]; then
    cmake --preset posix >/dev/null
    cmake --build --preset posix -j "$(nproc)" --target quorvel_service_fault_tests
fi
round=1
while [ "$round" -le "$rounds" ]; do
    echo "== round $round of $rounds"
    if ! "$build/bin/quorvel_service_fault_tests" --gtest_brief=1 \
        --gtest_filter='*Crash*:IoFault*:*FullDisk*:Durability*'; then
        echo "run-crash-soak: round $round failed" >&2
        exit 1
    fi
    round=$((round + 1))
done
echo "run-crash-soak: $rounds rounds, every acknowledged value kept"
