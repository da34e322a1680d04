#!/bin/sh
# The libFuzzer targets, two minutes in all (FUZZ_SECONDS=N runs each target N seconds
# instead): builds the posix-fuzz preset (clang, with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each target from its seeds in fuzz/corpus/<target>/.
# Fails on a crash, a leak, a sanitizer report or an answer the rules model did not expect.
#
#   exports      the library's core and exports over the model backend, through the fault
#                injector: the fast one
#   operations   the same call sequences through the registry service's hives
#   hive_file    any bytes as a hive file
#
# The repository's seeds are only read: what a run finds goes to
# build/posix-fuzz/fuzz-work/<target>/corpus, and an input that failed is saved beside it
# (crash-*, leak-*); "build/posix-fuzz/bin/<target>_fuzzer FILE" runs it again. The summary
# gives each target's inputs a second (libFuzzer's exec/s).
set -eu
cd "$(dirname "$0")/.."

scripts/install-dependencies.sh

# Three targets share the two minutes that two had.
seconds=${FUZZ_SECONDS:-40}
cmake --preset posix-fuzz >/dev/null
cmake --build --preset posix-fuzz -j "$(nproc)"

export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
failed=""
for target in exports operations hive_file; do
    work="build/posix-fuzz/fuzz-work/$target"
    mkdir -p "$work/corpus"
    fuzzer="build/posix-fuzz/bin/${target}_fuzzer"
    # The service keeps its hives, their caches and its handles from one input to the next,
    # so most inputs end holding more memory than they began with, and libFuzzer's leak check
    # after each such input would take a third of the run. Its leaks are looked for when the
    # process exits instead; a leak found then is traced to its input below.
    leaks_per_input=1
    [ "$target" = operations ] && leaks_per_input=0
    echo "== ${target}_fuzzer, $seconds s"
    # Full-length inputs from the start: a run is short, and the seeds are long sequences.
    if "$fuzzer" -max_total_time="$seconds" -timeout=30 -len_control=0 \
        -detect_leaks="$leaks_per_input" -print_final_stats=1 -artifact_prefix="$work/" \
        "$work/corpus" "fuzz/corpus/$target" >"$work/log.txt" 2>&1; then
        grep -E '^(Done|stat::number_of_executed_units|stat::new_units_added)' "$work/log.txt"
        rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/log.txt")
        echo "${target}_fuzzer: ${rate:-?} inputs/s"
    else
        tail -n 60 "$work/log.txt" >&2
        if [ "$leaks_per_input" = 0 ] && grep -q 'LeakSanitizer' "$work/log.txt"; then
            # Every input of the run's corpus again, each followed by a leak check, to save
            # the one that leaks (an input that added no coverage is not among them; the
            # report above still names the allocation).
            echo "run-fuzzers: looking for the input that leaked" >&2
            # What libFuzzer saves for a leak found at exit is the empty input it was not in.
            find "$work" -maxdepth 1 -name 'crash-*' -size 0 -delete
            "$fuzzer" -runs=0 -detect_leaks=1 -artifact_prefix="$work/" \
                "$work/corpus" "fuzz/corpus/$target" >"$work/leak-search.txt" 2>&1 || true
            grep -E 'Test unit written' "$work/leak-search.txt" >&2 || true
        fi
        echo "run-fuzzers: ${target}_fuzzer failed; its log is $work/log.txt" >&2
        failed="$failed $target"
    fi
done

if [ -n "$failed" ]; then
    echo "run-fuzzers: failures in:$failed" >&2
    exit 1
fi
echo "run-fuzzers: no crash, leak or model mismatch"
