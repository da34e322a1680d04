#!/bin/sh
# Installs what the build and the tests need on Debian 12, and nothing that is already there.
set -eu

need=""
for package in cmake make g++ python3 pkg-config dpkg-dev clang lld valgrind googletest lintian sqlite3 \
    libsqlite3-dev libbenchmark-dev libclang-rt-14-dev e2fsprogs mount \
    g++-mingw-w64-i686 wine wine32:i386; do
    dpkg -s "$package" >/dev/null 2>&1 || need="$need $package"
done
[ -n "$need" ] || exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "install-dependencies: missing:$need (run as root, or install them)" >&2
    exit 1
fi
case "$need" in
*:i386*)
    dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
    ;;
esac
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
# shellcheck disable=SC2086
apt-get install -y -q --no-install-recommends $need
