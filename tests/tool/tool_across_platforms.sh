#!/bin/sh
# .reg files across the two platforms: what the quorvel tool exports on Linux, the platform's
# reg tool imports under Wine with the same values; what the reg tool exports, the quorvel tool
# imports on Linux with the same values. Each side is listed by its own quorvel tool (the
# Windows build under Wine, the Linux build over the registry service) and the listings must
# match.
# usage: tool_across_platforms.sh SCENARIO QUORVEL WIN32_BUILD_DIR WORK_DIR
# Exits 77 (skipped) without a Windows build.
set -u
scenario=$1
quorvel_linux=$2
win32_build=$3
# A fresh folder of its own below WORK_DIR, removed on every way out.
mkdir -p "$4"
work=$(mktemp -d "$4/$scenario.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT

wine_run=$win32_build/wine-run.sh
quorvel_exe=$win32_build/bin/quorvel.exe
if [ ! -x "$wine_run" ] || [ ! -f "$quorvel_exe" ]; then
    echo "no Windows build at $win32_build: build the win32 preset first"
    exit 77
fi

mkdir -p -m 0755 "$work/registry"
export QUORVEL_REGISTRY_DIR="$work/registry"
# A key of its own, on both sides: the scenarios run in parallel against one Wine registry.
key_path="Software\\quorvel-crossing-tests\\$scenario"
key="HKCU\\$key_path"
subkeys="sub key|sub key\\deeper"

linux() { "$quorvel_linux" "$@"; }
windows() { "$wine_run" "$quorvel_exe" "$@"; }
reg() { "$wine_run" reg "$@"; }
# Wine sees the host's file system as drive Z:.
windows_path() { printf 'Z:%s' "$1" | tr / '\\'; }
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# The key and its subkeys as one side's quorvel tool lists them, in UTF-8 with Unix line ends.
# The Windows tool writes the ANSI code page.
listing() {
    side=$1
    {
        "$side" list HKCU "$key_path" || echo "cannot list $key_path"
        old_ifs=$IFS
        IFS='|'
        for subkey in $subkeys; do
            IFS=$old_ifs
            echo "== $subkey"
            "$side" list HKCU "$key_path\\$subkey" || echo "cannot list $subkey"
        done
        IFS=$old_ifs
    } | tr -d '\r' | if [ "$side" = windows ]; then iconv -f CP1252 -t UTF-8; else cat; fi
}

same_listing() {
    listing windows >"$work/windows.txt"
    listing linux >"$work/linux.txt"
    cmp -s "$work/linux.txt" "$work/windows.txt" ||
        fail "$1: $(diff "$work/linux.txt" "$work/windows.txt")"
    grep -q '^"number" REG_DWORD 0x12345678 (305419896)$' "$work/linux.txt" ||
        fail "no REG_DWORD in the listing: $(cat "$work/linux.txt")"
}

case "$scenario" in
linux-export-then-reg-import)
    # Values of every kind a .reg file carries, made on Linux by an import and by the library.
    escaped_key=$(printf 'HKEY_CURRENT_USER\\%s' "$key_path" | sed 's/\\/\\\\/g')
    sed "s|@KEY@|$escaped_key|" >"$work/made.reg" <<'REG'
REGEDIT4

[@KEY@]
@="the default"
"quoted"="say \"hi\" C:\\dir\\"
"expand"=hex(2):25,53,79,73,74,65,6d,52,6f,6f,74,25,5c,78,00
"multi"=hex(7):6f,6e,65,00,74,77,6f,00,74,68,72,65,65,00,00
"number"=dword:12345678
"big"=hex(b):88,77,66,55,44,33,22,11
"blob"=hex:00,11,22,33,44,55,66,77,88,99,aa,bb,cc,dd,ee,ff,00,11,22,33,44,55,66,\
  77,88,99,aa,bb,cc,dd,ee,ff,00,11,22,33,44,55,66,77,88,99
"nothing"=hex:
"own type"=hex(4d2):01,02,03

[@KEY@\sub key]
"inner"="inside"

[@KEY@\sub key\deeper]
@="deep"
REG
    linux import "$work/made.reg" || fail "quorvel import on Linux"
    linux set HKCU "$key_path" "set by the library" "through SetValueData" || fail "quorvel set"
    file="$work/linux.reg"
    linux export HKCU "$key_path" "$file" || fail "quorvel export on Linux"
    [ "$(head -c 8 "$file")" = REGEDIT4 ] || fail "not a REGEDIT4 file"

    reg delete "$key" /f >/dev/null 2>&1
    reg import "$(windows_path "$file")" || fail "reg import of the file from Linux"
    reg query "$key" /v number | tr -d '\r' | grep -q 'number    REG_DWORD    0x12345678' ||
        fail "reg query: $(reg query "$key" /v number)"
    reg query "$key\\sub key\\deeper" /ve | tr -d '\r' | grep -q 'REG_SZ    deep' ||
        fail "reg query of the deepest key: $(reg query "$key\\sub key\\deeper" /ve)"
    [ "$(windows get HKCU "$key_path" "set by the library" | tr -d '\r')" = "through SetValueData" ] ||
        fail "quorvel get under Wine"
    same_listing "the Windows tool lists differently what reg imported"
    ;;

reg-export-then-linux-import)
    # Values of every kind the reg tool makes, one with a character of the upper half of the
    # ANSI code page, exported by the reg tool as UTF-16.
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
    reg add "$key\\sub key\\deeper" /ve /d deep /f >/dev/null || fail "reg add"
    windows set HKCU "$key_path" accented "café" || fail "quorvel set under Wine"
    file="$work/platform.reg"
    reg export "$key" "$(windows_path "$file")" /y >/dev/null || fail "reg export"
    [ "$(head -c 2 "$file" | od -An -tx1 | tr -d ' ')" = fffe ] || fail "not a UTF-16 file"

    linux import "$file" || fail "quorvel import on Linux of the reg tool's file"
    [ "$(linux get HKCU "$key_path" accented)" = "café" ] ||
        fail "quorvel get on Linux: $(linux get HKCU "$key_path" accented | od -c)"
    [ "$(linux get HKCU "$key_path" quoted)" = 'say "hi" C:\dir\' ] || fail "quorvel get quoted"
    [ "$(linux get HKCU "$key_path\\sub key\\deeper" "")" = deep ] || fail "quorvel get deep"
    same_listing "quorvel on Linux lists differently what it imported"
    ;;

*)
    fail "no scenario $scenario"
    ;;
esac
echo "PASS: $scenario"
