#!/bin/sh
# `quorvel import` of a file of 200,000 keys, one value each, into an empty registry, beside the
# same import of 20,000 keys: the time for the large file, and how much more each key of it
# costs than a key of the small one (1.00 x: the import grows linearly). One run of each.
#
#   benchmarks/import_benchmark.sh QUORVEL WORK_DIR
# Exits non-zero when the large import fails or takes 10 s or more.
set -eu
quorvel=$1
work=$2/import-benchmark
rm -rf "$work"
mkdir -p "$work"

# KEYS keys, in groups of 1,000 below one key, as an export of a large tree has them.
make_file() {
    awk -v keys="$1" 'BEGIN {
        printf "REGEDIT4\r\n\r\n"
        for (i = 0; i < keys; i++) {
            printf "[HKEY_CURRENT_USER\\Software\\quorvel-benchmark\\group%03d\\key%06d]\r\n", i / 1000, i
            printf "\"value\"=\"a typical setting of some forty characters %d\"\r\n\r\n", i
        }
    }' >"$2"
}

seconds_to_import() {
    rm -rf "$work/registry"
    mkdir "$work/registry"
    start=$(date +%s.%N)
    QUORVEL_REGISTRY_DIR="$work/registry" "$quorvel" import "$1" >&2
    end=$(date +%s.%N)
    echo "$start $end" | awk '{ printf "%.2f", $2 - $1 }'
}

make_file 20000 "$work/small.reg"
make_file 200000 "$work/large.reg"
small=$(seconds_to_import "$work/small.reg")
large=$(seconds_to_import "$work/large.reg")
[ "$(QUORVEL_REGISTRY_DIR="$work/registry" "$quorvel" get HKCU \
    'Software\quorvel-benchmark\group199\key199999' value)" = \
    "a typical setting of some forty characters 199999" ] || {
    echo "import-benchmark: the last key of the large file was not imported" >&2
    exit 1
}
rm -rf "$work"
echo "$large $small" | awk '{
    printf "import of 200,000 keys: %.2f s (target < 10 s); per key / per key of 20,000: %.2f x\n",
        $1, ($1 / 200000) / ($2 / 20000)
    exit ($1 < 10 ? 0 : 1)
}'
