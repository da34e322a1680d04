// Untimed: each row of the peer table does what its name says. The stores hold the hive's
// values, the random reads visit many values and the skewed ones a few often, and a durable
// write changes the stored value and syncs at every call, in quorvel (counted through the
// service's system-call table) and in the peers (configured to sync every commit). quorvel's
// reads are answered from the hive's read index, also the first read after another process
// committed, and that read sees the commit.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "bench_run.h"
#include "peer_ops.h"
#include "quorvel.h"
#include "read_index.h"
#include "read_patterns.h"
#include "service_control.h"
#include "system_calls.h"

namespace {

using namespace quorvel::bench::peers;

int failures = 0;

void expect(bool condition, const std::string& what) {
    if (!condition) {
        std::fprintf(stderr, "peer_benchmark_check: %s\n", what.c_str());
        ++failures;
    }
}

int syncs = 0;

bool from_read_index(const HostRef& ref) {
    BYTE data[4096];
    DWORD size = sizeof data;
    LONG status = 0;
    return quorvel::service::answer_from_read_index(HKEY_CURRENT_USER, ref.path.c_str(),
                                                    ref.name.c_str(), nullptr, data, &size,
                                                    &status) &&
           status == ERROR_SUCCESS;
}

void same_data(PeerSet& set) {
    set.activate();
    const std::uint32_t user = GetReservedKey(1);
    std::string out;
    std::size_t indexed = 0;
    for (std::size_t i = 0; i < set.entries.size(); ++i) {
        const Entry& entry = set.entries[i];
        const HostRef ref = set.host(i);
        const std::string where =
            " differs at " + entry.key + " from " + ref.path + "\\" + ref.name;
        const std::string got = GetValueData(user, ref.path.c_str(), ref.name.c_str());
        expect(entry.value == got, "the hive" + where);
        indexed += from_read_index(ref) ? 1 : 0;
        expect(set.sqlite->get(entry.key, out) && out == entry.value, "SQLite" + where);
        expect(set.lmdb->get(entry.key, out) && out == entry.value, "LMDB" + where);
        expect(set.dconf->get(dconf_path(entry.key), out) && out == entry.value, "dconf" + where);
        expect(set.map->get(entry.key, out) && out == entry.value, "the map" + where);
        if (failures > 5) return;
    }
    expect(indexed == set.entries.size(), "the hive's read index answers only " +
                                              std::to_string(indexed) + " of " +
                                              std::to_string(set.entries.size()) + " reads");
}

// The first read after another process's commit: it sees the commit, from the index.
void read_after_another_commit(PeerSet& set) {
    set.activate();
    const std::uint32_t user = GetReservedKey(1);
    const HostRef ref = set.host(0);
    expect(from_read_index(ref), "a read before the other process's commit is not indexed");
    for (int n = 1; n <= 3; ++n) {
        const std::string text = "committed elsewhere " + std::to_string(n);
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            quorvel::service::reset_service();
            _exit(SetValueData(user, ref.path.c_str(), ref.name.c_str(), text.c_str()) == 1 ? 0
                                                                                            : 1);
        }
        int status = 1;
        waitpid(pid, &status, 0);
        expect(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the other process's write failed");
        expect(GetValueData(user, ref.path.c_str(), ref.name.c_str()) == text,
               "a read after another process's commit does not see it");
        expect(from_read_index(ref), "a read after another process's commit is not indexed");
    }
}

void read_patterns() {
    const auto warm_reads = warm_indices(1000, 1000);
    const std::set<std::size_t> warm(warm_reads.begin(), warm_reads.end());
    expect(warm.size() == 1, "the warm reads visit more than one value");
    for (std::size_t values : {std::size_t(100000), std::size_t(1000000)}) {
        const auto indices = uniform_indices(values, 200000, 11);
        const std::set<std::size_t> distinct(indices.begin(), indices.end());
        // 200,000 draws from 100,000 values leave some 86% of them seen, from 1M some 18%.
        const double expected = values == 100000 ? 0.8 * 100000 : 0.9 * 181000;
        expect(double(distinct.size()) >= expected, "uniform reads over " + std::to_string(values) +
                                                        " values visit only " +
                                                        std::to_string(distinct.size()));
        expect(*std::max_element(indices.begin(), indices.end()) < values,
               "a uniform read beyond the hive");
    }
    const auto zipf = zipf_indices(1000000, 200000, 13);
    std::map<std::size_t, std::size_t> counts;
    for (std::size_t index : zipf) ++counts[index];
    std::size_t hottest = 0;
    for (const auto& [index, count] : counts) hottest = std::max(hottest, count);
    // Weight 1/1 out of a total of some 14.4: the hottest value takes about 7% of the reads.
    expect(hottest > zipf.size() / 30, "the skewed reads have no hot value");
    expect(counts.size() > 10000, "the skewed reads visit too few values");
    expect(*std::max_element(zipf.begin(), zipf.end()) < 1000000, "a skewed read beyond the hive");
}

void durable_writes(PeerSet& set) {
    quorvel::bench::BenchRun& run = quorvel::bench::BenchRun::get();
    run.activate(run.hive(set.values));
    Opened opened;
    opened.sqlite = std::move(set.sqlite);
    opened.lmdb = std::move(set.lmdb);
    auto& calls = quorvel::service::system_calls();
    calls.sqlite_sync = [](const quorvel::service::SqliteFile& file, int flags) {
        ++syncs;
        return file.real->pMethods->xSync(file.real, flags);
    };
    const std::uint32_t user = GetReservedKey(1);
    for (const char* store : {"quorvel", "sqlite", "lmdb"}) {
        Writer writer(store, 0, &opened);
        std::string before;
        auto stored = [&] {
            std::string out;
            if (writer.store == "quorvel") {
                return std::string(
                    GetValueData(user, writer.ref.path.c_str(), writer.ref.name.c_str()));
            }
            if (writer.store == "sqlite") opened.sqlite->get(writer.key, out);
            if (writer.store == "lmdb") opened.lmdb->get(writer.key, out);
            return out;
        };
        for (std::uint64_t n = 1; n <= 5; ++n) {
            before = stored();
            const int syncs_before = syncs;
            expect(writer.write(n), std::string(store) + ": a durable write failed");
            const std::string after = stored();
            expect(after != before,
                   std::string(store) + ": a durable write left the value as it was");
            if (writer.store == "quorvel") {
                expect(syncs > syncs_before, "quorvel: a durable write did not sync");
            }
        }
    }
    quorvel::service::reset_system_calls();
    expect(opened.sqlite->synchronous() == 2, "SQLite: the peer does not sync every commit");
    expect(opened.lmdb->syncs_every_commit(), "LMDB: the peer does not sync every commit");
    set.sqlite = std::move(opened.sqlite);
    set.lmdb = std::move(opened.lmdb);
}

}  // namespace

int main() {
    char pattern[] = "/tmp/quorvel-peer-check-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 2;
    const std::string directory = pattern;
    try {
        quorvel::bench::BenchRun::get().set_directory(directory);
        DconfDb::use_directory(directory + "/dconf-home");
        PeerSet set(directory + "/peers", 1000);
        quorvel::bench::BenchRun::get().activate(quorvel::bench::BenchRun::get().hive(1000));
        same_data(set);
        PeerSet flat(directory + "/flat", 1000, Layout::kFlat);
        same_data(flat);
        read_after_another_commit(flat);
        set.activate();
        read_patterns();
        durable_writes(set);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "peer_benchmark_check: %s\n", error.what());
        ++failures;
    }
    std::filesystem::remove_all(directory);
    if (failures == 0) std::printf("peer_benchmark_check: every row does what it says\n");
    return failures == 0 ? 0 : 1;
}
