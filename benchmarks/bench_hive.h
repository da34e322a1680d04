// Hives of a known size for the benchmarks, each in a folder of its own.
//
// Storing a million values one durable commit at a time would take hours, so the service
// makes the hive (through SetValueData, which creates the file and its first keys) and the
// rest is written straight into the service's tables with SQLite, in one transaction, exactly
// as the service would have stored it: keys with their folded paths, values with their
// folded names, REG_SZ data with its zero byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bench_shape.h"

namespace quorvel::bench {

struct ValueRef {
    std::string path;  // below HKEY_CURRENT_USER, as a host passes it
    std::string name;
    std::string data;
    std::int64_t key_id = 0;  // the key's row, for the bare SQLite lookups
    std::string fold;         // the folded value name, as the service keys it
};

class BenchHive {
  public:
    // A hive of `values` values in folder `directory` (made, or emptied, first).
    BenchHive(std::string directory, std::size_t values);

    // Points the service at this hive's folder: the next call opens it.
    void activate() const;
    std::size_t values() const { return values_; }
    const std::string& directory() const { return directory_; }
    std::string user_hive() const { return directory_ + "/user.hive"; }

    // `count` values spread over the whole hive, in SpreadOrder.
    std::vector<ValueRef> spread(std::size_t count) const;

  private:
    void populate();

    std::string directory_;
    std::size_t values_;
};

// Empties (or makes) a folder.
void fresh_directory(const std::string& directory);

// Points the service at the hives in directory, with their read index in a folder of its own
// there (as a user's runtime folder would hold it).
void use_registry_folder(const std::string& directory);
// After a hive was filled straight through SQLite, which its read index cannot follow: drops
// the index and has the service build it again from the hive, with one write below key.
void rebuild_read_index(const std::string& directory, const char* key);

}  // namespace quorvel::bench
