#!/bin/sh
# The quorvel tool against the platform's own reg tool, under Wine: what one exports the other
# imports, values intact, and a file that does not parse stores nothing.
# usage: tool_under_wine.sh SCENARIO WINE_RUN QUORVEL_EXE WORK_DIR
set -u
scenario=$1
wine_run=$2
quorvel_exe=$3
# A fresh folder of its own below WORK_DIR, removed on every way out.
mkdir -p "$4"
work=$(mktemp -d "$4/$scenario.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
# Each scenario has a key of its own: the scenarios run in parallel against one registry.
key="HKCU\\Software\\quorvel-tool-tests\\$scenario"
key_path="Software\\quorvel-tool-tests\\$scenario"

quorvel() { "$wine_run" "$quorvel_exe" "$@"; }
reg() { "$wine_run" reg "$@"; }
# Wine sees the host's file system as drive Z:.
windows_path() { printf 'Z:%s' "$1" | tr / '\\'; }
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Values of every kind the reg tool can make, one of them in a subkey, one of them with a
# character of the upper half of the ANSI code page.
make_values() {
    reg delete "$key" /f >/dev/null 2>&1
    reg add "$key" /ve /d "the default" /f >/dev/null || fail "reg add"
    reg add "$key" /v quoted /d 'say "hi" C:\dir\' /f >/dev/null || fail "reg add"
    reg add "$key" /v expand /t REG_EXPAND_SZ /d '%SystemRoot%\x' /f >/dev/null || fail "reg add"
    reg add "$key" /v multi /t REG_MULTI_SZ /d 'one\0two\0three' /f >/dev/null || fail "reg add"
    reg add "$key" /v number /t REG_DWORD /d 305419896 /f >/dev/null || fail "reg add"
    reg add "$key" /v big /t REG_QWORD /d 0x1122334455667788 /f >/dev/null || fail "reg add"
    reg add "$key" /v blob /t REG_BINARY \
        /d 00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff00112233445566778899 \
        /f >/dev/null || fail "reg add"
    reg add "$key" /v nothing /t REG_BINARY /f >/dev/null || fail "reg add"
    reg add "$key\\sub key" /v inner /d inside /f >/dev/null || fail "reg add"
    # Expandable and multiple strings beyond ASCII: REGEDIT4 carries them in hex in the ANSI
    # code page, and the reg tool must read them back as the same text.
    reg add "$key" /v "accented expand" /t REG_EXPAND_SZ /d 'café %TEMP%' /f >/dev/null ||
        fail "reg add"
    reg add "$key" /v "accented multi" /t REG_MULTI_SZ /d 'crème\0brûlée' /f >/dev/null ||
        fail "reg add"
    quorvel set HKCU "$key_path" accented "café" || fail "quorvel set"
}

case "$scenario" in
export-then-reg-import)
    make_values
    reg query "$key" /s >"$work/before.txt" || fail "reg query"
    file="$work/ours.reg"
    quorvel export HKCU "$key_path" "$(windows_path "$file")" || fail "quorvel export"
    [ "$(head -c 10 "$file")" = "$(printf 'REGEDIT4\r\n')" ] || fail "not a REGEDIT4 file"
    grep -q "caf$(printf '\351')" "$file" || fail "the accented value is not in the ANSI code page"
    reg delete "$key" /f >/dev/null || fail "reg delete"
    reg import "$(windows_path "$file")" || fail "reg import of our file"
    reg query "$key" /s >"$work/after.txt" || fail "reg query after the import"
    cmp -s "$work/before.txt" "$work/after.txt" ||
        fail "reg query differs after reg import: $(diff "$work/before.txt" "$work/after.txt")"
    ;;

reg-export-then-import)
    make_values
    quorvel list HKCU "$key_path" >"$work/before.txt" || fail "quorvel list"
    quorvel list HKCU "$key_path\\sub key" >>"$work/before.txt" || fail "quorvel list"
    file="$work/platform.reg"
    reg export "$key" "$(windows_path "$file")" /y >/dev/null || fail "reg export"
    [ "$(head -c 2 "$file" | od -An -tx1 | tr -d ' ')" = fffe ] || fail "not a UTF-16 file"
    reg delete "$key" /f >/dev/null || fail "reg delete"
    quorvel import "$(windows_path "$file")" || fail "quorvel import of the reg tool's file"
    quorvel list HKCU "$key_path" >"$work/after.txt" || fail "quorvel list after the import"
    quorvel list HKCU "$key_path\\sub key" >>"$work/after.txt" || fail "quorvel list"
    cmp -s "$work/before.txt" "$work/after.txt" ||
        fail "quorvel list differs after the import: $(diff "$work/before.txt" "$work/after.txt")"
    grep -q '"multi" REG_MULTI_SZ "one" "two" "three"' "$work/after.txt" ||
        fail "the strings of REG_MULTI_SZ: $(cat "$work/after.txt")"
    grep -q '"number" REG_DWORD 0x12345678 (305419896)' "$work/after.txt" || fail "REG_DWORD"
    [ "$(quorvel get HKCU "$key_path" quoted | tr -d '\r')" = 'say "hi" C:\dir\' ] ||
        fail "quorvel get of the imported string"
    [ "$(quorvel get HKCU "$key_path\\sub key" inner | tr -d '\r')" = inside ] ||
        fail "quorvel get in the imported subkey"
    ;;

malformed-imports-nothing)
    reg delete "$key" /f >/dev/null 2>&1
    file="$work/bad.reg"
    printf 'REGEDIT4\r\n\r\n[%s]\r\n"first"="stored?"\r\n[%s\\deeper]\r\n"t"=bogus:12\r\n' \
        "HKEY_CURRENT_USER\\$key_path" "HKEY_CURRENT_USER\\$key_path" >"$file"
    quorvel import "$(windows_path "$file")" 2>"$work/stderr.txt"
    status=$?
    [ "$status" -eq 5 ] || fail "exit status $status for a malformed file"
    grep -q "bad.reg:6: unknown value type 'bogus'" "$work/stderr.txt" ||
        fail "the message names no line: $(cat "$work/stderr.txt")"
    if reg query "$key" >/dev/null 2>&1; then fail "a file that does not parse stored its key"; fi

    quorvel import "$(windows_path "$work/missing.reg")" 2>"$work/stderr.txt"
    status=$?
    [ "$status" -eq 1 ] || fail "exit status $status for a missing file"
    grep -q "missing.reg: cannot open" "$work/stderr.txt" || fail "$(cat "$work/stderr.txt")"
    ;;

reads-as-documented)
    # What the platform's documentation of .reg files says, where Wine's reg tool reads
    # otherwise: hex(2) data under the version 5.00 header are UTF-16LE in an 8-bit file too;
    # a UTF-8 file with a byte order mark is text as it is meant; a value line under a deleted
    # key is passed over with a warning.
    make_values
    full="HKEY_CURRENT_USER\\$key_path"
    {
        printf 'Windows Registry Editor Version 5.00\r\n\r\n[-%s\\sub key]\r\n"stray"="x"\r\n\r\n' "$full"
        printf '[%s]\r\n"expand"=hex(2):25,00,53,00,79,00,73,00,74,00,65,00,6d,00,52,00,6f,00,6f,00,74,00,25,00,00,00\r\n' "$full"
    } >"$work/v5.reg"
    quorvel import "$(windows_path "$work/v5.reg")" 2>"$work/stderr.txt" ||
        fail "import of an 8-bit version 5.00 file: $(cat "$work/stderr.txt")"
    grep -q "v5.reg:4: warning: the value is ignored" "$work/stderr.txt" ||
        fail "no warning for the stray value: $(cat "$work/stderr.txt")"
    if reg query "$key\\sub key" >/dev/null 2>&1; then fail "the deleted key is still there"; fi
    [ "$(quorvel get HKCU "$key_path" expand | tr -d '\r')" = '%SystemRoot%' ] ||
        fail "hex(2) under the version 5.00 header: $(quorvel get HKCU "$key_path" expand | od -c)"
    printf '\357\273\277REGEDIT4\r\n\r\n[%s]\r\n"accented"="caf\303\251"\r\n' "$full" >"$work/utf8.reg"
    quorvel import "$(windows_path "$work/utf8.reg")" || fail "import of a UTF-8 file"
    [ "$(quorvel get HKCU "$key_path" accented | tr -d '\r')" = "$(printf 'caf\351')" ] ||
        fail "UTF-8 text: $(quorvel get HKCU "$key_path" accented | od -c)"
    ;;

import-checks-before-storing)
    # Faults that only storing would meet, deep in the file, store nothing: a key name over the
    # registry's limit of 255 characters, a value name over 16,383, a key that cannot be made.
    make_values
    reg query "$key" /s >"$work/before.txt" || fail "reg query"
    long_name=$(printf '%0300d' 0)
    long_value=$(printf '%016400d' 0)
    for fault in "[HKEY_CURRENT_USER\\$key_path\\sub key\\$long_name]" \
        "\"$long_value\"=\"x\""; do
        {
            printf 'REGEDIT4\r\n\r\n[-HKEY_CURRENT_USER\\%s\\sub key]\r\n\r\n' "$key_path"
            printf '[HKEY_CURRENT_USER\\%s]\r\n"quoted"="changed"\r\n"new"="made"\r\n' "$key_path"
            printf '%s\r\n' "$fault"
        } >"$work/faulty.reg"
        quorvel import "$(windows_path "$work/faulty.reg")" 2>"$work/stderr.txt"
        status=$?
        [ "$status" -eq 5 ] || fail "exit status $status: $(cat "$work/stderr.txt")"
        grep -q "faulty.reg:8: .*at most" "$work/stderr.txt" || fail "$(cat "$work/stderr.txt")"
        reg query "$key" /s >"$work/after.txt" || fail "reg query after the import"
        cmp -s "$work/before.txt" "$work/after.txt" ||
            fail "a faulty file stored a part: $(diff "$work/before.txt" "$work/after.txt")"
    done
    ;;

export-never-writes-through-a-link)
    # A link planted at the output name is replaced by the file; its target is untouched.
    make_values
    printf 'not to be touched\r\n' >"$work/victim"
    ln -s "$work/victim" "$work/planted.reg"
    quorvel export HKCU "$key_path" "$(windows_path "$work/planted.reg")" ||
        fail "quorvel export onto a link"
    [ "$(cat "$work/victim")" = "$(printf 'not to be touched\r')" ] ||
        fail "export wrote through the link"
    [ ! -L "$work/planted.reg" ] || fail "the link is still there"
    [ "$(head -c 10 "$work/planted.reg")" = "$(printf 'REGEDIT4\r\n')" ] || fail "not a REGEDIT4 file"
    if ls -a "$work" | grep -q '\.tmp$'; then fail "a temporary file is left: $(ls -a "$work")"; fi
    # A device is written to, not replaced.
    quorvel export HKCU "$key_path" NUL || fail "quorvel export to NUL"
    ;;

delete)
    make_values
    quorvel delete HKCU "$key_path" quoted || fail "quorvel delete of a value"
    quorvel delete HKCU "$key_path" "" || fail "quorvel delete of the default value"
    quorvel list HKCU "$key_path" >"$work/list.txt" || fail "quorvel list"
    if grep -q '^"quoted"\|^@' "$work/list.txt"; then fail "deleted values listed"; fi
    grep -q '^"number"' "$work/list.txt" || fail "a value that was not deleted is gone"
    if quorvel delete HKCU "$key_path" quoted 2>/dev/null; then
        fail "deleting a missing value succeeded"
    fi
    quorvel delete HKCU "$key_path" || fail "quorvel delete of a key with a subkey"
    if reg query "$key" >/dev/null 2>&1; then fail "the deleted key is still there"; fi
    if quorvel delete HKCU "" 2>/dev/null; then fail "deleting a root succeeded"; fi
    ;;

help)
    for arguments in "help" "--help" "help import" "get --help" "set --help" "list --help" \
        "delete --help" "export --help" "import --help" "list -h"; do
        # shellcheck disable=SC2086
        quorvel $arguments >"$work/out.txt" || fail "quorvel $arguments: exit status $?"
        grep -q "usage: quorvel" "$work/out.txt" || fail "quorvel $arguments printed no usage"
    done
    if quorvel list >/dev/null 2>&1; then fail "list without arguments succeeded"; fi
    ;;

*)
    fail "no scenario $scenario"
    ;;
esac
echo "PASS: $scenario"
