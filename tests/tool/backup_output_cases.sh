#!/bin/sh
# quorvel backup and the file it writes, as scripts use it:
#   - "-" is refused (status 2): a backup is a database file of its own, never a stream, and
#     no file named "-" is made;
#   - an output folder that does not exist is the output's fault: status 5, the folder named;
#   - a full disk under the output fails the backup and leaves no part of a file behind (the
#     service cannot tell which of the two files a write failed on, so the status is 4).
#
# usage: backup_output_cases.sh QUORVEL   (a full disk needs root, for a small tmpfs)
set -u
quorvel=$1
work=$(mktemp -d /tmp/qvcli-backup.XXXXXX)
trap 'mountpoint -q "$work/small" && umount "$work/small"; rm -rf "$work"' EXIT
export QUORVEL_REGISTRY_DIR="$work/registry"
mkdir -p "$work/registry" "$work/cwd"
failures=0
fail() {
    printf 'FAIL: %s\n' "$*" >&2
    failures=$((failures + 1))
}
"$quorvel" set HKCU 'Software\qvcli-backup' v x || fail "set"

(cd "$work/cwd" && "$quorvel" backup HKCU - >"$work/out" 2>"$work/err")
status=$?
[ ! -e "$work/cwd/-" ] && [ "$status" -eq 2 ] ||
    fail "backup HKCU -: status $status, $(ls "$work/cwd")"

"$quorvel" backup HKCU "$work/no-such-folder/b.hive" 2>"$work/err"
status=$?
[ "$status" -eq 5 ] && ! grep -q "hive file" "$work/err" ||
    fail "backup into a missing folder: status $status, $(cat "$work/err")"

if [ "$(id -u)" -eq 0 ] && mkdir "$work/small" && mount -t tmpfs -o size=64k tmpfs "$work/small"; then
    i=0
    while [ $i -lt 200 ]; do
        "$quorvel" set HKCU 'Software\qvcli-backup' "v$i" "$(printf '%01000d' 0)"
        i=$((i + 1))
    done
    "$quorvel" backup HKCU "$work/small/b.hive" 2>"$work/err"
    status=$?
    [ "$status" -ne 0 ] && [ "$(wc -l <"$work/err")" -eq 1 ] ||
        fail "backup to a full disk: status $status, $(cat "$work/err")"
    [ ! -e "$work/small/b.hive" ] || fail "backup to a full disk left $(ls -la "$work/small")"
fi

if [ "$failures" -ne 0 ]; then
    echo "FAIL: $failures cases of quorvel backup" >&2
    exit 1
fi
echo "PASS: quorvel backup output"
