// The operations the peer benchmarks time, one set per store, over one hive size: shared by
// the timed table and by the untimed check that each does what its row's name says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "benchmarks/peers/peer_stores.h"

namespace quorvel::bench::peers {

// A bench hive's values held by every store, and the keys each store is addressed by.
struct PeerSet {
    PeerSet(const std::string& directory, std::size_t values);

    std::size_t values;
    std::string directory;  // the peers' files
    std::string hive_directory;
    std::vector<Entry> entries;
    std::unique_ptr<SqliteKv> sqlite;
    std::unique_ptr<LmdbKv> lmdb;
    std::unique_ptr<DconfDb> dconf;
    std::unique_ptr<MapKv> map;

    std::string sqlite_file() const { return directory + "/kv.sqlite"; }
    std::string lmdb_directory() const { return directory + "/lmdb"; }
    std::string dconf_directory() const { return directory + "/dconf"; }
};

// Where quorvel finds value `index`: its key's path below HKEY_CURRENT_USER and its name.
struct HostRef {
    std::string path;
    std::string name;
};
HostRef host_ref(std::size_t index);

// The value a durable write stores on its nth call: different from the one before, so that
// the write has something to make durable.
std::string durable_text(std::uint64_t n);
// The value the durable-write rows change, in each store.
inline constexpr std::size_t kDurableIndex = 3;

// What a helper opens: the stores of one PeerSet, found by its folders.
// What a writer writes through.
struct Opened {
    std::unique_ptr<SqliteKv> sqlite;
    std::unique_ptr<LmdbKv> lmdb;
};

// The durable write of `store` ("quorvel", "sqlite" or "lmdb") on value kDurableIndex + worker:
// the nth call stores durable_text(n).
struct Writer {
    Writer(const std::string& store, std::size_t worker, Opened* opened);
    bool write(std::uint64_t n);
    std::string store;
    Opened* opened;
    HostRef ref;
    std::string key;
};

}  // namespace quorvel::bench::peers
