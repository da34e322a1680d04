#!/bin/sh
# The libFuzzer targets, a minute each (FUZZ_SECONDS=N for longer): builds the posix-fuzz
# preset (clang, with AddressSanitizer and UndefinedBehaviorSanitizer) and runs each target
# from its seeds in fuzz/corpus/<target>/. Fails on a crash, a leak, a sanitizer report or an
# answer the rules model did not expect.
#
# The repository's seeds are only read: what a run finds goes to
# build/posix-fuzz/fuzz-work/<target>/corpus, and an input that failed is saved beside it
# (crash-*, leak-*); "build/posix-fuzz/bin/<target>_fuzzer FILE" runs it again.
set -eu
cd "$(dirname "$0")/.."

scripts/install-dependencies.sh

seconds=${FUZZ_SECONDS:-60}
cmake --preset posix-fuzz >/dev/null
cmake --build --preset posix-fuzz -j "$(nproc)"

export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
failed=""
for target in operations hive_file; do
    work="build/posix-fuzz/fuzz-work/$target"
    mkdir -p "$work/corpus"
    echo "== ${target}_fuzzer, $seconds s"
    # Full-length inputs from the start: a run is short, and the seeds are long sequences.
    if "build/posix-fuzz/bin/${target}_fuzzer" -max_total_time="$seconds" -timeout=30 \
        -len_control=0 -print_final_stats=1 -artifact_prefix="$work/" \
        "$work/corpus" "fuzz/corpus/$target" >"$work/log.txt" 2>&1; then
        grep -E '^(Done|stat::number_of_executed_units|stat::new_units_added)' "$work/log.txt"
    else
        tail -n 60 "$work/log.txt" >&2
        echo "run-fuzzers: ${target}_fuzzer failed; its log is $work/log.txt" >&2
        failed="$failed $target"
    fi
done

if [ -n "$failed" ]; then
    echo "run-fuzzers: failures in:$failed" >&2
    exit 1
fi
echo "run-fuzzers: no crash, leak or model mismatch"
