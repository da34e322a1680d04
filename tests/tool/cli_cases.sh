#!/bin/sh
# The quorvel command as scripts use it: exit statuses, messages and output of each command,
# keys given as pasted, typed values, JSON, standard streams, --version. One suite for every
# way the command is delivered: the build tree, an installed prefix, the .deb, the tarball,
# and quorvel.exe under Wine.
#
# usage: cli_cases.sh WORK_DIR VERSION QUORVEL [WRAPPER...]
#   QUORVEL is the command; a Windows build gives its wine-run.sh first and quorvel.exe after
#   it. Native runs use a registry of their own in WORK_DIR (QUORVEL_REGISTRY_DIR); under
#   Wine each run uses a key of its own in the build's private prefix.
set -u
work=$1
version=$2
shift 2
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

case "$*" in
*.exe*) windows=yes ;;
*) windows=no ;;
esac
if [ "$windows" = no ]; then
    mkdir -p "$work/registry"
    export QUORVEL_REGISTRY_DIR="$work/registry"
fi
key="Software\\qvcli-tests\\k$$"
failures=0

run() {
    # Under Wine, standard output has CRLF line ends; the checks compare text lines.
    "$@" >"$work/out" 2>"$work/err"
    status=$?
    tr -d '\r' <"$work/out" >"$work/out.txt"
    tr -d '\r' <"$work/err" >"$work/err.txt"
    return 0
}
fail() {
    printf 'FAIL: %s\n' "$*" >&2
    failures=$((failures + 1))
}

# check STATUS OUT ERR_PATTERN ARGS...: the exit status, standard output exactly (use -
# for "not checked") and a pattern standard error must match ("" for empty).
check() {
    want_status=$1
    want_out=$2
    want_err=$3
    shift 3
    run "$quorvel_command" "$@"
    label="quorvel $*"
    [ "$status" -eq "$want_status" ] ||
        fail "$label: exit status $status, not $want_status; stderr: $(cat "$work/err.txt")"
    if [ "$want_out" != - ] && [ "$(cat "$work/out.txt")" != "$want_out" ]; then
        fail "$label: printed '$(cat "$work/out.txt")', not '$want_out'"
    fi
    if [ -z "$want_err" ]; then
        [ ! -s "$work/err.txt" ] || fail "$label: said '$(cat "$work/err.txt")' on stderr"
    else
        grep -q -- "$want_err" "$work/err.txt" ||
            fail "$label: stderr '$(cat "$work/err.txt")' does not match '$want_err'"
        [ "$(wc -l <"$work/err.txt")" -eq 1 ] || [ "$want_status" -eq 2 ] ||
            fail "$label: more than one line on stderr: $(cat "$work/err.txt")"
    fi
}

quorvel_command=quorvel_run
# The command and its wrapper, followed by the arguments of one case.
eval "quorvel_run() { $(for word in "$@"; do printf "'%s' " "$word"; done) \"\$@\"; }"

# --- Text values, and the statuses of get.
check 0 "" "" set HKCU "$key" greeting "hello there"
check 0 "hello there" "" get HKCU "$key" greeting
check 0 "" "" set HKCU "$key" empty ""
check 0 "" "" get HKCU "$key" empty
[ "$(wc -c <"$work/out.txt")" -eq 1 ] || fail "get of an empty text printed no empty line"
check 1 "" "HKCU.Software.qvcli-tests.k$$ has no value \"missing\"" get HKCU "$key" missing
check 1 "" "no key HKCU.Software.qvcli-tests.k$$.absent" get HKCU "$key\\absent" greeting
check 1 "" "has no default value" get HKCU "$key" ""

# --- Keys as pasted: ROOT\path in one argument, long and short names in any case.
for pasted in "HKCU\\$key" "hkcu\\$key" "HKEY_CURRENT_USER\\$key" "Hkey_Current_User\\$key"; do
    check 0 "hello there" "" get "$pasted" greeting
done
check 0 "hello there" "" get hkey_current_user "$key" greeting
check 0 "" "" set "HKCU\\$key" pasted "by one argument"
check 0 "by one argument" "" get HKCU "$key" pasted
# A key path that starts with a root name is refused with the right form, and makes no key.
check 2 "" "starts with the root name HKEY_CURRENT_USER: give the root once, as 'HKEY_CURRENT_USER" \
    set HKCU "HKEY_CURRENT_USER\\$key" v x
check 2 "" "starts with the root name HKCU" get "HKCU\\HKCU\\$key" greeting
check 0 - "" list HKCU ""
if grep -qi '^\[HKEY_CURRENT_USER\]\|^\[HKCU\]' "$work/out.txt"; then
    fail "a key named after a root was made: $(cat "$work/out.txt")"
fi

# --- Wrong usage: status 2 and a reason.
check 2 "" "not a registry root" get HKXX "$key" greeting
check 2 "" "wrong arguments for get" get HKCU "$key"
check 2 "" "wrong arguments for set" set HKCU "$key" only-name
check 2 "" "get takes no option --type" get --type REG_SZ HKCU "$key" greeting
check 2 "" "usage" frobnicate

# --- Typed values, in the forms `reg add /d` takes them; get shows each readably.
# type | data | what get prints | what get --json prints as data
while IFS='|' read -r type data shown json; do
    check 0 "" "" set --type "$type" HKCU "$key" "v-$type" "$data"
    check 0 "$(printf '%b' "$shown")" "" get HKCU "$key" "v-$type"
    check 0 "{\"name\": \"v-$type\", \"type\": \"$type\", \"data\": $json}" "" \
        get --json HKCU "$key" "v-$type"
done <<'EOF'
REG_SZ|plain text|plain text|"plain text"
REG_EXPAND_SZ|%SystemRoot%\x|%SystemRoot%\x|"%SystemRoot%\\x"
REG_MULTI_SZ|one\0two\0three|one\ntwo\nthree|["one", "two", "three"]
REG_DWORD|305419896|305419896|305419896
REG_DWORD|0x2A|42|42
REG_QWORD|18446744073709551615|18446744073709551615|18446744073709551615
REG_BINARY|00ff10|00ff10|"00ff10"
REG_BINARY|abc|0abc|"0abc"
EOF
# Only the options' own words are options: other data that start with - are data, and --
# makes an option word data too.
check 0 "" "" set HKCU "$key" dash -5
check 0 "-5" "" get HKCU "$key" dash
check 0 "" "" set HKCU "$key" dash -- -r
check 0 "-r" "" get HKCU "$key" dash
check 0 "" "" set -t reg_dword HKCU "$key" lower-case-type 7
check 0 "7" "" get HKCU "$key" lower-case-type
# --raw: the bytes as stored.
run "$@" get --raw HKCU "$key" v-REG_MULTI_SZ
[ "$(od -An -tx1 <"$work/out" | tr -d ' \n')" = 6f6e650074776f0074687265650000 ] ||
    fail "get --raw of REG_MULTI_SZ gave $(od -An -tx1 <"$work/out")"
run "$@" get --raw HKCU "$key" v-REG_DWORD
[ "$(od -An -tx1 <"$work/out" | tr -d ' \n')" = 2a000000 ] ||
    fail "get --raw of REG_DWORD gave $(od -An -tx1 <"$work/out")"
# Data not of the type's form are refused, and nothing is stored.
while IFS='|' read -r type data reason; do
    check 2 "" "$reason" set --type "$type" HKCU "$key" bad "$data"
done <<'EOF'
REG_DWORD|4294967296|REG_DWORD data are a number
REG_DWORD|-1|REG_DWORD data are a number
REG_DWORD|12abc|REG_DWORD data are a number
REG_QWORD|18446744073709551616|REG_QWORD data are a number
REG_BINARY|0xab|REG_BINARY data are hex digits
REG_BINARY|ab cd|REG_BINARY data are hex digits
REG_MULTI_SZ|a\0\0b|REG_MULTI_SZ data are items
REG_NONE|00|is not a type set takes
EOF
check 1 "" "has no value \"bad\"" get HKCU "$key" bad
# JSON escapes text: quotes, backslashes, control characters.
check 0 "" "" set HKCU "$key" quoted "$(printf 'say "hi"\tC:\\dir')"
check 0 '{"name": "quoted", "type": "REG_SZ", "data": "say \"hi\"\tC:\\dir"}' "" \
    get --json HKCU "$key" quoted

# Beyond ASCII: \u escapes, from UTF-8 on Linux and from the ANSI code page (1252) on
# Windows. The text comes in a .reg file: Wine reads a command line in the locale's encoding.
if [ "$windows" = yes ]; then e_acute='\351'; else e_acute='\303\251'; fi
printf "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\%s]\r\n\"accented\"=\"caf$e_acute\"\r\n" "$key" \
    >"$work/accented.reg"
run "$@" import - <"$work/accented.reg"
[ "$status" -eq 0 ] || fail "import of accented text: status $status: $(cat "$work/err.txt")"
check 0 '{"name": "accented", "type": "REG_SZ", "data": "caf\u00e9"}' "" \
    get --json HKCU "$key" accented

# --- list: one key, the whole tree, JSON a script can parse.
check 0 "" "" set HKCU "$key\\sub" inner inside
check 0 - "" list HKCU "$key"
grep -qx '\[sub\]' "$work/out.txt" || fail "list shows no [sub]: $(cat "$work/out.txt")"
check 0 - "" list -r "HKCU\\$key"
grep -qxF "[HKEY_CURRENT_USER\\$key\\sub]" "$work/out.txt" &&
    grep -qxF '"inner" REG_SZ "inside"' "$work/out.txt" ||
    fail "list -r does not show the subkey's values: $(cat "$work/out.txt")"
check 1 "" "cannot list HKCU.*it does not exist" list HKCU "$key\\absent"
if command -v python3 >/dev/null 2>&1; then
    check 0 - "" list -r --json HKCU "$key"
    python3 - "$work/out.txt" "$key" <<'EOF' || fail "list -r --json: $(cat "$work/out.txt")"
import json, sys
keys = json.load(open(sys.argv[1]))
top = "HKEY_CURRENT_USER\\" + sys.argv[2]
paths = [k["key"] for k in keys]
assert paths == [top, top + "\\sub"], paths
assert keys[0]["subkeys"] == ["sub"], keys[0]
values = {v["name"]: v for v in keys[0]["values"]}
assert values["v-REG_MULTI_SZ"]["data"] == ["one", "two", "three"]
assert values["v-REG_QWORD"]["data"] == 18446744073709551615
assert values["quoted"]["data"] == 'say "hi"\tC:\\dir'
EOF
fi

# --- Standard streams: export - writes to standard output, import - reads standard input.
check 0 - "" export HKCU "$key" -
head -n 1 "$work/out.txt" | grep -qx REGEDIT4 || fail "export - wrote no REGEDIT4 file"
[ ! -e ./- ] || fail "export - made a file named -"
cp "$work/out" "$work/exported.reg"
check 0 "" "" delete HKCU "$key"
check 1 "" "no key" get HKCU "$key" greeting
run "$@" import - <"$work/exported.reg"
[ "$status" -eq 0 ] || fail "import - exit status $status: $(cat "$work/err.txt")"
check 0 "hello there" "" get HKCU "$key" greeting
check 0 "one
two
three" "" get HKCU "$key" v-REG_MULTI_SZ
printf 'REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\%s]\r\n"t"=bogus:12\r\n' "$key" >"$work/bad.reg"
run "$@" import - <"$work/bad.reg"
[ "$status" -eq 5 ] || fail "import of a malformed file: exit status $status"
grep -q "standard input:4: unknown value type 'bogus'" "$work/err.txt" ||
    fail "import - names no line: $(cat "$work/err.txt")"
check 1 "" "cannot open" import "$work/no-such-file.reg"
check 1 "" "does not exist" delete HKCU "$key" absent-value

# --- --version: the project's version, as the packages and the DLL carry it.
check 0 "quorvel $version" "" --version

check 0 "" "" delete HKCU "$key"

# --- Output that cannot be written (a full disk) is a failure of every command that prints.
if [ -w /dev/full ]; then
    check 0 "" "" set HKCU "$key" greeting "hello there"
    for words in "get HKCU $key greeting" "list HKCU $key" "list -r --json HKCU $key" \
        "export HKCU $key -" "--version" "help" "help get" "get --help"; do
        # shellcheck disable=SC2086 # one word each; the key has no spaces
        quorvel_run $words >/dev/full 2>"$work/err"
        status=$?
        [ "$status" -eq 5 ] && grep -q "cannot write to standard output" "$work/err" ||
            fail "quorvel $words >/dev/full: status $status, stderr $(cat "$work/err")"
    done
    check 0 "" "" delete HKCU "$key"
fi

# --- Native only: a damaged hive, a refused hive, a missing home; a progress line on a
# terminal and none elsewhere.
if [ "$windows" = no ]; then
    mkdir -p "$work/damaged"
    head -c 8192 /dev/zero | tr '\0' 'x' >"$work/damaged/user.hive"
    QUORVEL_REGISTRY_DIR="$work/damaged"
    check 4 "" "damaged (hive file $work/damaged/user.hive)" get HKCU "$key" greeting
    check 4 "" "cannot store.*hive file $work/damaged/user.hive" set HKCU "$key" greeting x
    # A folder others may change is refused on the way to the hive, and no file is named in it.
    mkdir -p "$work/open" && chmod 777 "$work/open"
    QUORVEL_REGISTRY_DIR="$work/open/registry"
    check 3 "" "access is denied (no hive folder: a folder on the way to it may be changed by another user)" \
        get HKCU "$key" greeting
    QUORVEL_REGISTRY_DIR="$work/registry"

    # Only where another user can reach the command at all (a build below /root cannot).
    # The README's way to look inside a hive: the sqlite3 tool, read-only, changes nothing.
    if command -v sqlite3 >/dev/null 2>&1; then
        check 0 "" "" set HKCU "$key" greeting "seen by sqlite3"
        before=$(cksum <"$work/registry/user.hive")
        sqlite3 -readonly "$work/registry/user.hive" .tables >"$work/tables.txt" 2>&1 ||
            fail "sqlite3 -readonly: $(cat "$work/tables.txt")"
        [ -s "$work/tables.txt" ] || fail "sqlite3 -readonly shows no tables"
        [ "$(cksum <"$work/registry/user.hive")" = "$before" ] || fail "sqlite3 -readonly changed the hive"
        check 0 "seen by sqlite3" "" get HKCU "$key" greeting
    fi

    if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null 2>&1 &&
        setpriv --reuid=nobody --regid=nogroup --clear-groups "$@" --version >/dev/null 2>&1; then
        # Another user, with a home that does not exist, and then with a hive not theirs.
        as_nobody() {
            setpriv --reuid=nobody --regid=nogroup --clear-groups env -u QUORVEL_REGISTRY_DIR \
                -u XDG_DATA_HOME HOME="$work/no-such-home" "$@"
        }
        # A HOME that does not exist does not count: the service goes to the password
        # database's home, and when that does not exist either, the message names it.
        nobody_home=$(getent passwd nobody | cut -d: -f6)
        if [ -n "$nobody_home" ] && [ ! -e "$nobody_home" ]; then
            run as_nobody "$@" get HKCU "$key" greeting
            [ "$status" -eq 4 ] ||
                fail "get with a missing home: status $status: $(cat "$work/err.txt")"
            grep -q "hive file $nobody_home/.local/share/quorvel/user.hive: folder $nobody_home does not exist" \
                "$work/err.txt" || fail "get with a missing home names no folder: $(cat "$work/err.txt")"
        fi
        # A registry folder of root's, where the other user may read but not write; in /tmp,
        # which every user can reach, wherever this build is.
        shared=$(mktemp -d /tmp/qvcli-cli.XXXXXX)
        trap 'rm -rf "$work" "$shared"' EXIT
        chmod 755 "$shared"
        QUORVEL_REGISTRY_DIR="$shared"
        check 0 "" "" set HKCU "$key" greeting "root's"
        QUORVEL_REGISTRY_DIR="$work/registry"
        run as_nobody env QUORVEL_REGISTRY_DIR="$shared" "$@" set HKCU "$key" v x
        [ "$status" -eq 3 ] || fail "set in a hive not the user's: status $status"
        grep -q "access is denied (hive file $shared/user.hive)" "$work/err.txt" ||
            fail "set in a hive not the user's: $(cat "$work/err.txt")"
        rm -rf "$shared"
    fi

    if command -v script >/dev/null 2>&1; then
        {
            printf 'REGEDIT4\n\n'
            i=0
            while [ $i -lt 3000 ]; do
                printf '[HKEY_CURRENT_USER\\%s\\many\\k%d]\n"v"=dword:00000001\n\n' "$key" $i
                i=$((i + 1))
            done
        } >"$work/many.reg"
        command_line=$(for word in "$@"; do printf "'%s' " "$word"; done)
        QUORVEL_REGISTRY_DIR="$work/registry" script -qec \
            "$command_line import '$work/many.reg'" "$work/typescript" >/dev/null 2>&1 </dev/null
        grep -q "imported 6000 items, [0-9.]* s" "$work/typescript" ||
            fail "no progress line on a terminal: $(tr '\r' '\n' <"$work/typescript" | tail -3)"
        run "$@" import "$work/many.reg"
        [ "$status" -eq 0 ] && [ ! -s "$work/err.txt" ] ||
            fail "import off a terminal: status $status, stderr $(head -c 200 "$work/err.txt")"
        QUORVEL_REGISTRY_DIR="$work/registry" script -qec \
            "$command_line export HKCU '$key\\many' '$work/many-out.reg'" "$work/typescript" \
            >/dev/null 2>&1 </dev/null
        grep -q "exported 6001 items" "$work/typescript" ||
            fail "no export progress on a terminal: $(tr '\r' '\n' <"$work/typescript" | tail -3)"
        run "$@" export HKCU "$key\\many" -
        [ "$status" -eq 0 ] && [ ! -s "$work/err.txt" ] && cmp -s "$work/out" "$work/many-out.reg" ||
            fail "export off a terminal: status $status, stderr $(head -c 200 "$work/err.txt")"
    fi
fi

if [ "$failures" -ne 0 ]; then
    echo "FAIL: $failures cases of the quorvel command" >&2
    exit 1
fi
echo "PASS: the quorvel command ($*)"
