#!/bin/sh
# The Linux suites under valgrind's memcheck, leaks included: every native test program of a
# built POSIX build, each run whole (one valgrind start a program, not one a test case), with
# the processes they fork and start checked too. Fails on any memory error and on memory
# definitely or indirectly lost.
#
#   scripts/run-memcheck.sh [BUILD_DIR]    (default build/posix, as scripts/run-tests.sh
#                                           builds it)
#
# Not run here: the differential suite and tool.crossing.* (they run Wine), python.* (a Python
# host: the interpreter's own allocations are not ours to judge), install.* (CMake builds and
# installs; the installed tool is the one tool.posix checks). No suppressions are needed.
# Logs go to BUILD_DIR/memcheck/.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
build=$(cd "${1:-build/posix}" && pwd)
bin="$build/bin"
logs="$build/memcheck"

if ! command -v valgrind >/dev/null 2>&1; then
    echo "run-memcheck: valgrind is not installed (scripts/install-dependencies.sh)" >&2
    exit 1
fi
rm -rf "$logs"
mkdir -p "$logs"

# Fair scheduling: without it, threads that call in without pause keep a forking thread
# waiting for minutes.
# Not followed into: the system's user tools the placement tests run, and their setuid-root
# host, which under valgrind would run without its privilege (it is the service's code, checked
# in the test program itself).
memcheck="valgrind --tool=memcheck --fair-sched=yes --leak-check=full \
--show-leak-kinds=definite,indirect --error-exitcode=99 --trace-children=yes \
--trace-children-skip=*/useradd,*/userdel,*/quorvel-setuid-*"
leaks_are_errors="--errors-for-leak-kinds=definite,indirect"

failed=""
fail() {
    case " $failed " in *" $1 "*) ;; *) failed="$failed $1" ;; esac
}

# Every process of a check writes its own log, named by its id. A child's errors fail its
# parent's test only where the test looks at how the child ended, so every log is read.
scan() {
    for log in "$logs/$1".*.log; do
        [ -e "$log" ] || continue
        if grep -q "ERROR SUMMARY: [1-9]" "$log"; then
            fail "$1"
            echo "run-memcheck: errors in $log:" >&2
            grep -E "^==[0-9]+== +(Invalid|Conditional|Use of|Syscall|Mismatched|[0-9,]+ (\(|bytes))" \
                -A 8 "$log" | head -n 60 >&2
        fi
    done
}

# A test program, whole, under memcheck; the leak kinds that count as errors first.
check() {
    name=$1
    leaks=$2
    shift 2
    echo "== $name"
    if ! $memcheck "$leaks" --log-file="$logs/$name.%p.log" "$@" >"$logs/$name.out" 2>&1; then
        fail "$name"
        tail -n 30 "$logs/$name.out" >&2
    fi
    scan "$name"
}

check unit "$leaks_are_errors" "$bin/registry_operations_test"
check unit_result_text_storage "$leaks_are_errors" "$bin/result_text_storage_test"
check reg_file "$leaks_are_errors" "$bin/reg_file_test"
# One test forks while four of its threads are in calls: its children hold what those threads
# held (their stacks, their thread_local lists), which they do not have and memcheck counts as
# lost. Its memory errors count; the leaks are the other tests' to find, on the same paths.
# Likewise a child forked inside a batch: it must let its parent's connection go without
# closing it (closing would end the parent's transaction), so what that connection holds is lost.
# And one that forks while eight threads are alive between calls, whose children hold the
# threads' descriptions.
fork_test=ProcessesTest.ForkWhileOtherThreadsAreInCallsLeavesAWorkingChild:BatchTest.AForkedChildLeavesItsParentsBatchAlone
fork_test=$fork_test:ConnectionLanesTest.AForkedChildKeepsNoneOfItsParentsConnections
check service "$leaks_are_errors" "$bin/quorvel_service_tests" "--gtest_filter=-$fork_test"
check service_fork_with_threads --errors-for-leak-kinds=none "$bin/quorvel_service_tests" \
    "--gtest_filter=$fork_test"
# The fault suite's checks of syncs, reads and hive files; its kill and disk-fault sweeps,
# hundreds of children each, are left to the native and sanitizer runs.
check service_faults "$leaks_are_errors" "$bin/quorvel_service_fault_tests" \
    "--gtest_filter=-*Crash*:IoFault*"
# The unit and behaviour suites make hives of their own in a temporary folder.
check behaviour "$leaks_are_errors" "$bin/behaviour_test"

# The tool's own test script, every start of the tool under memcheck.
echo "== tool"
wrapper="$logs/quorvel"
printf '#!/bin/sh\nexec %s %s --log-file=%s %s "$@"\n' "$memcheck" "$leaks_are_errors" \
    "$logs/tool.%p.log" "$bin/quorvel" >"$wrapper"
chmod +x "$wrapper"
if ! sh tests/tool/tool_on_posix.sh "$wrapper" "$logs/tool-work" \
    >"$logs/tool.out" 2>&1; then
    fail tool
    tail -n 30 "$logs/tool.out" >&2
fi
scan tool

if [ -n "$failed" ]; then
    echo "run-memcheck: memcheck found faults in:$failed (logs in $logs)" >&2
    exit 1
fi
echo "run-memcheck: every Linux suite is clean under memcheck"
