#include "peer_ops.h"

#include <stdlib.h>

#include <filesystem>

#include "bench_hive.h"
#include "bench_run.h"
#include "bench_shape.h"
#include "flat_hive.h"
#include "quorvel.h"
#include "service_control.h"

namespace quorvel::bench::peers {

namespace {

std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

}  // namespace

PeerSet::PeerSet(const std::string& directory_, std::size_t values_, Layout layout_)
    : values(values_), layout(layout_), directory(directory_) {
    std::filesystem::remove_all(directory);
    std::filesystem::create_directories(directory);
    if (layout == Layout::kNested) {
        entries = hive_entries(values);
        hive_directory = BenchRun::get().hive(values).directory();
    } else {
        entries.reserve(values);
        const std::string key = lower(kFlatKey) + "\\";
        for (std::size_t i = 0; i < values; ++i) {
            entries.push_back(
                {key + lower(flat_name(i)), value_data(i / kValuesPerKey, i % kValuesPerKey)});
        }
        hive_directory = directory + "/hive";
        make_flat_hive(hive_directory, values);
        BenchRun::get().forget_active();
    }
    sqlite = std::make_unique<SqliteKv>(sqlite_file(), &entries);
    lmdb = std::make_unique<LmdbKv>(lmdb_directory(), &entries);
    // dconf's compiler takes time quadratic in the keys of one folder: a flat million takes it
    // hours. A folder of so many keys is not what dconf is for; its cells are left empty.
    if (layout == Layout::kNested || values <= 100000) {
        dconf = std::make_unique<DconfDb>(dconf_directory(), entries);
    }
    map = std::make_unique<MapKv>(entries);
}

void PeerSet::activate() const {
    BenchRun& run = BenchRun::get();
    if (layout == Layout::kNested) {
        run.activate(run.hive(values));
        return;
    }
    run.forget_active();
    service::reset_service();
    use_registry_folder(hive_directory);
}

HostRef PeerSet::host(std::size_t index) const {
    if (layout == Layout::kNested) return host_ref(index);
    return {kFlatKey, flat_name(index)};
}

HostRef host_ref(std::size_t index) {
    return {key_path(index / kValuesPerKey), value_name(index % kValuesPerKey)};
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
