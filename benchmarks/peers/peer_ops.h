// The operations the peer benchmarks time, one set per store, over one hive size: shared by
// the timed table and by the untimed check that each does what its row's name says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "durable_text.h"
#include "peer_stores.h"

namespace quorvel::bench::peers {

// Where a hive keeps its values: ten a key below Software\Bench (the bench hives), or all in
// one key (flat_hive.h).
enum class Layout { kNested, kFlat };

// Where quorvel finds a value: its key's path below HKEY_CURRENT_USER and its name.
struct HostRef {
    std::string path;
    std::string name;
};

// A hive's values held by every store, and the keys each store is addressed by.
struct PeerSet {
    PeerSet(const std::string& directory, std::size_t values, Layout layout = Layout::kNested);

    // Points the service at this set's hive.
    void activate() const;
    // Where quorvel finds value `index`; entries[index].key is where the peers find it.
    HostRef host(std::size_t index) const;

    std::size_t values;
    Layout layout;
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

// Where quorvel finds value `index` of a bench hive.
HostRef host_ref(std::size_t index);

using quorvel::bench::durable_text;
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
