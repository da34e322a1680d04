#!/bin/sh
# Importing is all or nothing, over the POSIX registry service: a file with a fault that only
# storing would find (a name over the registry's limit deep in the file, a key the registry
# refuses to make, a hive the user may not write) leaves the registry exactly as it was.
# usage: import_on_posix.sh SCENARIO QUORVEL
# Exits 77 (skipped) for the scenario that needs root to make a user.
set -u
scenario=$1
quorvel=$2

work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-import-XXXXXX") || exit 1
user=""
cleanup() {
    if [ -n "$user" ]; then userdel "$user" >/dev/null 2>&1; fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM
chmod 0755 "$work"
mkdir "$work/registry"
export QUORVEL_REGISTRY_DIR="$work/registry"

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

run() { "$quorvel" "$@"; }

# What there is to see of the keys the files touch, as one export each, written where the
# user who runs the tool may write.
out="$work/out"
mkdir "$out"
snapshot() {
    for key in 'Software\quorvel-import-tests' 'Software\quorvel-import-tests\other'; do
        echo "== $key"
        run export HKCU "$key" "$out/snapshot.reg" >/dev/null 2>&1 && cat "$out/snapshot.reg"
    done
    echo "== machine"
    run export HKLM 'Software\quorvel-import-tests' "$out/snapshot.reg" >/dev/null 2>&1 &&
        cat "$out/snapshot.reg"
}

# The registry as the files find it: values to change, a key to delete.
make_registry() {
    run set HKCU 'Software\quorvel-import-tests' kept "as it was" || fail "quorvel set"
    run set HKCU 'Software\quorvel-import-tests\doomed' inner "still here" || fail "quorvel set"
    run set HKLM 'Software\quorvel-import-tests' machine "as it was" || fail "quorvel set"
}

# A file that changes, makes and deletes in the user's hive and the machine's, many keys
# before the fault, which is the line given last (or none).
write_file() {
    fault=$1
    {
        printf 'REGEDIT4\r\n\r\n'
        printf '[-HKEY_CURRENT_USER\\Software\\quorvel-import-tests\\doomed]\r\n\r\n'
        printf '[HKEY_CURRENT_USER\\Software\\quorvel-import-tests]\r\n"kept"="changed"\r\n\r\n'
        printf '[HKEY_LOCAL_MACHINE\\Software\\quorvel-import-tests]\r\n"machine"="changed"\r\n\r\n'
        i=0
        while [ $i -lt 50 ]; do
            printf '[HKEY_CURRENT_USER\\Software\\quorvel-import-tests\\other\\k%s]\r\n"v"=dword:%08x\r\n\r\n' $i $i
            i=$((i + 1))
        done
        printf '%s\r\n' "$fault"
    } >"$work/import.reg"
}

# Imports the file, which must fail with the exit status and message given (5 a fault of the
# file, 3 a refusal), and leave the registry as before.
imports_nothing() {
    expected_status=$1
    expected=$2
    shift 2
    snapshot >"$work/before.txt"
    "$@" import "$work/import.reg" 2>"$work/stderr.txt"
    status=$?
    [ "$status" -eq "$expected_status" ] || fail "exit status $status: $(cat "$work/stderr.txt")"
    grep -q "$expected" "$work/stderr.txt" || fail "the message: $(cat "$work/stderr.txt")"
    snapshot >"$work/after.txt"
    cmp -s "$work/before.txt" "$work/after.txt" ||
        fail "the import stored part of the file: $(diff "$work/before.txt" "$work/after.txt")"
}

long_name=$(printf '%0300d' 0)

case "$scenario" in
name-over-the-limit)
    make_registry
    write_file "[HKEY_CURRENT_USER\\Software\\quorvel-import-tests\\other\\$long_name]"
    imports_nothing 5 "import.reg:161: cannot create key .*at most 255" run
    # A value name over the limit, likewise.
    write_file "[HKEY_CURRENT_USER\\Software\\quorvel-import-tests\\other]
\"$(printf '%016400d' 0)\"=\"x\""
    imports_nothing 5 "import.reg:162: .*16,383" run
    # Without the fault, the same file stores everything.
    write_file ""
    run import "$work/import.reg" || fail "the file without its fault"
    [ "$(run get HKCU 'Software\quorvel-import-tests' kept)" = changed ] || fail "not stored"
    [ "$(run get HKLM 'Software\quorvel-import-tests' machine)" = changed ] || fail "not stored"
    if run list HKCU 'Software\quorvel-import-tests\doomed' >/dev/null 2>&1; then
        fail "the key to delete is still there"
    fi
    ;;

refused-while-storing)
    # Nothing can be made directly below HKEY_LOCAL_MACHINE: the registry says so only when
    # asked to, after the user's hive has had its part.
    make_registry
    write_file "[HKEY_LOCAL_MACHINE\\quorvel-import-tests-top]"
    imports_nothing 3 "import.reg:161: cannot create key HKEY_LOCAL_MACHINE.*access is denied" run
    ;;

machine-hive-refused-to-a-user)
    # A user who may write only their own hive imports a file that also writes the machine's.
    if [ "$(id -u)" -ne 0 ]; then
        echo "SKIP: needs root to make a user"
        exit 77
    fi
    user="qvreg$$"
    useradd --no-create-home --shell /bin/sh "$user" || fail "useradd $user"
    make_registry
    # The user's own hive is theirs; the machine's stays root's, readable by all.
    rm -f "$work/registry/user.hive" "$work/registry/user.hive-wal" "$work/registry/user.hive-shm"
    chown "$user" "$work/registry" "$out"
    cp "$quorvel" "$(dirname "$quorvel")"/libquorvel*.so "$work/" || fail "copying the tool"
    chmod 0755 "$work/quorvel"
    # The copies are found beside the tool, whatever folder the build's may be in.
    as_user() {
        LD_LIBRARY_PATH="$work" setpriv --reuid="$user" --regid="$user" --init-groups \
            "$work/quorvel" "$@"
    }
    as_user set HKCU 'Software\quorvel-import-tests' kept "as it was" || fail "set as $user"
    run() { as_user "$@"; }
    write_file ""
    imports_nothing 3 "cannot .*HKEY_LOCAL_MACHINE.*access is denied" as_user
    # Deleting what is not there changes nothing: the machine's hive need not be writable.
    printf 'REGEDIT4\r\n\r\n[-HKEY_LOCAL_MACHINE\\Software\\quorvel-import-tests\\absent]\r\n[HKEY_CURRENT_USER\\Software\\quorvel-import-tests]\r\n"kept"="changed"\r\n' \
        >"$work/import.reg"
    as_user import "$work/import.reg" 2>"$work/stderr.txt" ||
        fail "a file deleting an absent machine key: $(cat "$work/stderr.txt")"
    [ "$(as_user get HKCU 'Software\quorvel-import-tests' kept)" = changed ] || fail "not stored"
    grep -q '"kept"="as it was"' "$work/after.txt" || fail "the user's value: $(cat "$work/after.txt")"
    ;;

*)
    fail "no scenario $scenario"
    ;;
esac
echo "PASS: $scenario"
