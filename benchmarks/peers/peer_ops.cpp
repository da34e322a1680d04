#include "benchmarks/peers/peer_ops.h"

#include <filesystem>

#include "benchmarks/bench_run.h"
#include "benchmarks/bench_shape.h"
#include "quorvel.h"

namespace quorvel::bench::peers {

PeerSet::PeerSet(const std::string& directory_, std::size_t values_)
    : values(values_), directory(directory_), entries(hive_entries(values_)) {
    hive_directory = BenchRun::get().hive(values).directory();
    std::filesystem::remove_all(directory);
    std::filesystem::create_directories(directory);
    sqlite = std::make_unique<SqliteKv>(sqlite_file(), &entries);
    lmdb = std::make_unique<LmdbKv>(lmdb_directory(), &entries);
    dconf = std::make_unique<DconfDb>(dconf_directory(), entries);
    map = std::make_unique<MapKv>(entries);
}

HostRef host_ref(std::size_t index) {
    return {key_path(index / kValuesPerKey), value_name(index % kValuesPerKey)};
}

std::string durable_text(std::uint64_t n) {
    return "a typical setting, revision " + std::to_string(n);
}

Writer::Writer(const std::string& store_, std::size_t worker, Opened* opened_)
    : store(store_),
      opened(opened_),
      ref(host_ref(kDurableIndex + worker)),
      key(folded_key(kDurableIndex + worker)) {}

bool Writer::write(std::uint64_t n) {
    const std::string text = durable_text(n);
    if (store == "quorvel") {
        return SetValueData(GetReservedKey(1), ref.path.c_str(), ref.name.c_str(), text.c_str()) ==
               1;
    }
    if (store == "sqlite") return opened->sqlite->set(key, text);
    return opened->lmdb->set(key, text);
}

}  // namespace quorvel::bench::peers
