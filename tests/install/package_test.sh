#!/bin/sh
# The packages as users get them: the tarball unpacked anywhere, and the .deb installed with
# dpkg (root only: it changes the machine, and purges the package again, pass or fail).
# usage: package_test.sh tarball|deb BUILD_DIR VERSION SOURCE_DIR WORK_DIR
set -u
mode=$1
build=$2
version=$3
source=$4
work=$5
cases="$source/../tool/cli_cases.sh"
runpaths="$source/runpath_check.sh"
rm -rf "$work"
mkdir -p "$work"

fail() {
    printf 'FAIL: %s\n' "$*" >&2
    exit 1
}
make_package() {
    cpack -G "$1" --config "$build/CPackConfig.cmake" -B "$work/package" >"$work/cpack.log" 2>&1 ||
        fail "cpack -G $1: $(tail -20 "$work/cpack.log")"
}

case "$mode" in
tarball)
    trap 'rm -rf "$work"' EXIT
    make_package TGZ
    mkdir -p "$work/unpacked"
    tar -xzf "$work/package/quorvel-$version-Linux.tar.gz" -C "$work/unpacked" || fail "tar"
    top="$work/unpacked/quorvel-$version-Linux"
    sh "$runpaths" "$top" || fail "run paths of the tarball"
    # The unpacked command finds its library through ../lib, wherever it is unpacked.
    sh "$cases" "$work/cases" "$version" "$top/bin/quorvel" || fail "the tarball's command"
    ;;

deb)
    if [ "$(id -u)" -ne 0 ]; then
        echo "SKIP: installing the .deb needs root"
        exit 77
    fi
    # One at a time on this machine, whichever build runs it: the lock is taken on dpkg's
    # own folder, which always exists, so that no lock file is left behind.
    exec 9</var/lib/dpkg
    flock -w 900 9 || fail "another .deb test holds the lock"
    # The machine must be left as it was found: never over an installed quorvel or hive.
    if dpkg -s quorvel >/dev/null 2>&1 || [ -e /var/lib/quorvel ]; then
        echo "SKIP: quorvel is installed here, or /var/lib/quorvel exists"
        exit 77
    fi
    trap 'dpkg --purge quorvel >/dev/null 2>&1; rm -rf "$work"' EXIT
    make_package DEB
    deb=$(ls "$work"/package/quorvel_"$version"_*.deb)
    if command -v lintian >/dev/null 2>&1; then
        lintian "$deb" >"$work/lintian.txt" 2>&1
        if grep -q '^E:' "$work/lintian.txt"; then fail "lintian: $(grep '^E:' "$work/lintian.txt")"; fi
    else
        echo "lintian is not installed: not checked (scripts/install-dependencies.sh)"
    fi
    dpkg-deb -x "$deb" "$work/extracted" || fail "dpkg-deb -x"
    sh "$runpaths" "$work/extracted" || fail "run paths of the .deb"
    dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || fail "dpkg -i: $(cat "$work/dpkg.log")"

    # Every user reads HKEY_LOCAL_MACHINE at once: the hive is there, root's, readable.
    [ "$(stat -c '%U %a' /var/lib/quorvel)" = "root 755" ] ||
        fail "/var/lib/quorvel: $(stat -c '%U %a' /var/lib/quorvel)"
    [ "$(stat -c '%U %a' /var/lib/quorvel/machine.hive)" = "root 600" ] ||
        fail "machine.hive: $(stat -c '%U %a' /var/lib/quorvel/machine.hive 2>&1)"
    [ "$(stat -c '%U %a' /var/lib/quorvel/machine.hive.published)" = "root 644" ] ||
        fail "machine.hive.published: $(stat -c '%U %a' /var/lib/quorvel/machine.hive.published 2>&1)"
    as_nobody() { setpriv --reuid=nobody --regid=nogroup --clear-groups env -u QUORVEL_REGISTRY_DIR "$@"; }
    as_nobody /usr/bin/quorvel get HKLM 'Software\qvcli-package-test' v 2>"$work/err.txt"
    status=$?
    [ "$status" -eq 1 ] || fail "another user reading HKLM: status $status, $(cat "$work/err.txt")"
    as_nobody /usr/bin/quorvel list HKCR >/dev/null 2>"$work/err.txt" ||
        fail "another user listing HKCR: $(cat "$work/err.txt")"
    [ -f /usr/share/man/man1/quorvel.1.gz ] || fail "no manual page"
    completion=/usr/share/bash-completion/completions/quorvel
    if command -v bash >/dev/null 2>&1; then
        # shellcheck disable=SC2016
        words=$(bash -c '. "$1"; COMP_WORDS=(quorvel set --type REG_D); COMP_CWORD=3; _quorvel;
            echo "${COMPREPLY[*]}"' sh "$completion") || fail "bash completion: $words"
        [ "$words" = REG_DWORD ] || fail "bash completion of --type REG_D gives '$words'"
    fi
    [ -f /usr/share/doc/quorvel/copyright ] || fail "no copyright file"
    [ "$(/usr/bin/quorvel --version)" = "quorvel $version" ] || fail "quorvel --version"
    sh "$cases" "$work/cases" "$version" /usr/bin/quorvel || fail "the installed command"

    # Remove keeps what administrators stored; purge takes it away.
    dpkg -r quorvel >/dev/null 2>&1 || fail "dpkg -r"
    [ -f /var/lib/quorvel/machine.hive ] || fail "dpkg -r removed the machine hive"
    dpkg --purge quorvel >/dev/null 2>&1 || fail "dpkg --purge"
    [ ! -e /var/lib/quorvel ] || fail "dpkg --purge left $(ls -la /var/lib/quorvel)"
    ;;

*)
    fail "no mode $mode"
    ;;
esac
echo "PASS: package $mode"
