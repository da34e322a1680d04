#!/bin/sh
# The quorvel tool over the POSIX registry service, in a registry of its own: get, set, list,
# delete, export and import.
# usage: tool_on_posix.sh QUORVEL WORK_DIR
set -u
quorvel=$1
# A fresh folder of its own below WORK_DIR, removed on every way out.
mkdir -p "$2"
work=$(mktemp -d "$2/run.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT

mkdir -p -m 0755 "$work/registry"
export QUORVEL_REGISTRY_DIR="$work/registry"
key_path='Software\quorvel-tool-tests\posix'

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

"$quorvel" set HKCU "$key_path" greeting "hello there" || fail "quorvel set"
[ "$("$quorvel" get HKCU "$key_path" greeting)" = "hello there" ] || fail "quorvel get"

printf 'REGEDIT4\n\n[HKEY_CURRENT_USER\\%s]\n@="the default"\n"number"=dword:0000002a\n"multi"=hex(7):61,00,62,00,00\n"blob"=hex:01,\\\n  02\n\n[HKEY_CURRENT_USER\\%s\\sub]\n"inner"="x"\n' \
    "$key_path" "$key_path" >"$work/in.reg"
"$quorvel" import "$work/in.reg" || fail "quorvel import"
"$quorvel" list HKCU "$key_path" >"$work/before.txt" || fail "quorvel list"
for line in '[sub]' '@ REG_SZ "the default"' '"number" REG_DWORD 0x0000002a (42)' \
    '"multi" REG_MULTI_SZ "a" "b"' '"blob" REG_BINARY 01,02' '"greeting" REG_SZ "hello there"'; do
    grep -qxF "$line" "$work/before.txt" || fail "no line $line in: $(cat "$work/before.txt")"
done
"$quorvel" export HKCU "$key_path" "$work/out.reg" || fail "quorvel export"
"$quorvel" delete HKCU "$key_path" || fail "quorvel delete of the key"
if "$quorvel" list HKCU "$key_path" 2>/dev/null; then fail "the deleted key is listed"; fi
"$quorvel" import "$work/out.reg" || fail "quorvel import of its own export"
"$quorvel" list HKCU "$key_path" >"$work/after.txt" || fail "quorvel list after the import"
cmp -s "$work/before.txt" "$work/after.txt" || fail "$(diff "$work/before.txt" "$work/after.txt")"
# Export never writes through a link planted at its output name, nor replaces it: the link
# and what it points at are left as they were. A dangling link is not followed either.
printf 'not to be touched\n' >"$work/victim"
ln -s "$work/victim" "$work/planted.reg"
ln -s "$work/would-be-made" "$work/dangling.reg"
for link in planted dangling; do
    if "$quorvel" export HKCU "$key_path" "$work/$link.reg" 2>"$work/stderr.txt"; then
        fail "export onto the $link link succeeded"
    fi
    grep -q "symbolic link" "$work/stderr.txt" || fail "the message: $(cat "$work/stderr.txt")"
    [ -L "$work/$link.reg" ] || fail "the $link link was replaced"
done
[ "$(cat "$work/victim")" = "not to be touched" ] || fail "export wrote through the link"
[ ! -e "$work/would-be-made" ] || fail "export made the dangling link's target"
# A device is written to, also through a link (as /dev/stdout is one): the link stays. (Only
# through a link of the test's own, so that a fault replaces that, never /dev/null.)
ln -s /dev/null "$work/null.reg"
"$quorvel" export HKCU "$key_path" "$work/null.reg" || fail "quorvel export to a link to /dev/null"
[ -L "$work/null.reg" ] && [ -c /dev/null ] || fail "the link to /dev/null was replaced"
chmod 0640 "$work/out.reg"
"$quorvel" export HKCU "$key_path" "$work/out.reg" || fail "quorvel export over its own file"
[ "$(stat -c %a "$work/out.reg")" = 640 ] || fail "mode $(stat -c %a "$work/out.reg") after export"
# Set-id bits of a file found there are not taken over.
chmod 6750 "$work/out.reg"
"$quorvel" export HKCU "$key_path" "$work/out.reg" || fail "quorvel export over a set-id file"
[ "$(stat -c %a "$work/out.reg")" = 750 ] || fail "mode $(stat -c %a "$work/out.reg") after export"
if ls -a "$work" | grep -q quorvel-export; then fail "a temporary file is left: $(ls -a "$work")"; fi
if "$quorvel" export HKCU "$key_path" "$work/no such folder/x.reg" 2>/dev/null; then
    fail "export into a missing folder succeeded"
fi
# A key name with a line break cannot go in a .reg file: it would read back as other lines
# (here a value of another key). The export refuses, and writes nothing.
crafted="$key_path\\crafted]
\"planted\"=\"1\"
[HKEY_CURRENT_USER\\Software\\quorvel-tool-tests\\planted"
"$quorvel" set HKCU "$crafted" v x || fail "quorvel set of a crafted key name"
rm -f "$work/crafted.reg"
if "$quorvel" export HKCU "$key_path" "$work/crafted.reg" 2>"$work/stderr.txt"; then
    fail "a key name with a line break was exported: $(cat "$work/crafted.reg")"
fi
grep -q "line break" "$work/stderr.txt" || fail "the message: $(cat "$work/stderr.txt")"
[ ! -e "$work/crafted.reg" ] || fail "a file was written"

# An 8-bit file with the version 5.00 header holds hex(2) and hex(7) data as UTF-16LE.
printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\%s\\v5]\r\n"e"=hex(2):25,00,53,00,79,00,73,00,74,00,65,00,6d,00,52,00,6f,00,6f,00,74,00,25,00,00,00\r\n' \
    "$key_path" >"$work/v5.reg"
"$quorvel" import "$work/v5.reg" || fail "quorvel import of an 8-bit version 5.00 file"
[ "$("$quorvel" get HKCU "$key_path\\v5" e)" = '%SystemRoot%' ] ||
    fail "hex(2) under the version 5.00 header: $("$quorvel" get HKCU "$key_path\\v5" e)"

# backup and restore: the hive as it was comes back; a file that is no backup is refused.
"$quorvel" backup HKCU "$work/user.backup" || fail "quorvel backup"
if "$quorvel" backup HKCU "$work/user.backup" 2>/dev/null; then fail "backup replaced a file"; fi
"$quorvel" set HKCU "$key_path" greeting "changed" || fail "quorvel set after the backup"
printf 'not a hive' >"$work/not-a-hive"
if "$quorvel" restore HKCU "$work/not-a-hive" 2>/dev/null; then fail "restored from no hive"; fi
[ "$("$quorvel" get HKCU "$key_path" greeting)" = "changed" ] || fail "a refused restore changed"
"$quorvel" restore HKCU "$work/user.backup" || fail "quorvel restore"
[ "$("$quorvel" get HKCU "$key_path" greeting)" = "hello there" ] || fail "restore did not restore"
"$quorvel" backup HKCR "$work/classes.backup" 2>/dev/null
[ $? -eq 2 ] || fail "backup of HKCR is not a usage error"
echo "PASS: tool on posix"
