// The stores a Linux user would pick instead of the registry service, each holding the same
// values as a bench hive under the same folded "path\name" key:
//
//   SqliteKv  one table kv(k BLOB PRIMARY KEY, type, v) WITHOUT ROWID, WAL, synchronous=FULL,
//             prepared statements kept: the best SQLite schema for the job.
//   LmdbKv    one LMDB environment, synced at every commit; each read takes a fresh read
//             snapshot, so it sees other processes' commits as the service's reads do.
//   DconfDb   a compiled dconf database read through dconf's C client. Its writes go through
//             a D-Bus service, which a benchmark has no business starting, so it is read-only.
//   MapKv     std::unordered_map: the floor, with neither durability nor sharing.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace quorvel::bench::peers {

struct Entry {
    std::string key;  // folded "software\bench\key000001\value0"
    std::string value;
};

// Every value of a bench hive of `values` values, in the hive's order.
std::vector<Entry> hive_entries(std::size_t values);
// The folded key of value `index` (key * kValuesPerKey + value), as Entry::key holds it.
std::string folded_key(std::size_t index);

class SqliteKv {
  public:
    // Opens (or makes, with `entries`) the store at `file`.
    SqliteKv(const std::string& file, const std::vector<Entry>* entries = nullptr);
    ~SqliteKv();
    SqliteKv(const SqliteKv&) = delete;
    SqliteKv& operator=(const SqliteKv&) = delete;

    // Fills `out` with the value; false when there is none.
    bool get(const std::string& key, std::string& out);
    bool set(const std::string& key, const std::string& value);  // one durable commit
    int synchronous();  // PRAGMA synchronous, for the checks

  private:
    struct Handles;
    std::unique_ptr<Handles> h_;
};

class LmdbKv {
  public:
    LmdbKv(const std::string& directory, const std::vector<Entry>* entries = nullptr);
    ~LmdbKv();
    LmdbKv(const LmdbKv&) = delete;
    LmdbKv& operator=(const LmdbKv&) = delete;

    bool get(const std::string& key, std::string& out);
    bool set(const std::string& key, const std::string& value);
    bool syncs_every_commit() const;

  private:
    struct Handles;
    std::unique_ptr<Handles> h_;
};

// Compiles the entries into a dconf database in `directory` with dconf's own tool, and reads
// it through the C client with XDG_CONFIG_HOME and XDG_RUNTIME_DIR below `directory`, so no
// real user's settings are touched.
class DconfDb {
  public:
    DconfDb(const std::string& directory, const std::vector<Entry>& entries);
    // The database compiled there before.
    explicit DconfDb(const std::string& directory);
    ~DconfDb();
    DconfDb(const DconfDb&) = delete;
    DconfDb& operator=(const DconfDb&) = delete;

    // `path` as dconf_path() gives it.
    bool get(const std::string& path, std::string& out);
    // Points this process's dconf at `directory` (the environment dconf reads at first use).
    static void use_directory(const std::string& directory);

  private:
    struct Handles;
    std::unique_ptr<Handles> h_;
};

// dconf's path for a folded key: "/software/bench/key000001/value0".
std::string dconf_path(const std::string& key);

class MapKv {
  public:
    explicit MapKv(const std::vector<Entry>& entries) {
        table_.reserve(entries.size());
        for (const Entry& entry : entries) table_.emplace(entry.key, entry.value);
    }
    bool get(const std::string& key, std::string& out) {
        const auto found = table_.find(key);
        if (found == table_.end()) return false;
        out = found->second;
        return true;
    }
    bool set(const std::string& key, const std::string& value) {
        table_[key] = value;
        return true;
    }

  private:
    std::unordered_map<std::string, std::string> table_;
};

}  // namespace quorvel::bench::peers
