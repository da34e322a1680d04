#!/bin/sh
# No run path of an ELF file under the given folders has an empty element: the loader reads
# one as the working directory, so a program started from a folder another user can write
# would load that user's libraries.
# usage: runpath_check.sh DIR...
set -u
checked=0
bad=0
for dir in "$@"; do
    # Object files and archives have no run path; skipping them keeps the walk short.
    for file in $(find "$dir" -type f ! -name '*.o' ! -name '*.a' ! -name '*.obj' -size +63c); do
        [ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
        checked=$((checked + 1))
        empty=$(readelf -d "$file" 2>/dev/null |
            sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]$/\2/p' |
            grep -e '^$' -e '^:' -e ':$' -e '::')
        if [ -n "$empty" ] || readelf -d "$file" 2>/dev/null | grep -q 'path: \[\]'; then
            echo "FAIL: $file: run path '$empty' has an empty element" >&2
            bad=$((bad + 1))
        fi
    done
done
[ "$checked" -gt 0 ] || { echo "FAIL: no ELF file under $*" >&2; exit 1; }
[ "$bad" -eq 0 ] || exit 1
echo "PASS: $checked ELF files, no empty run path element"
