// Values one connection read since the hive's last commit, so that a read the hive cannot have
// changed is answered without SQLite. Everything is forgotten as soon as the hive's commit
// stamp moves (a commit by anyone, this connection included), so nothing stale is ever
// served; and the cache is bounded, in entries and in bytes, so it cannot grow with use. When
// it is full the values read least lately give way (clock_cache.h), so the hot values of a
// skewed workload stay.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "clock_cache.h"
#include "commit_watch.h"
#include "connection_budget.h"
#include "quorvel_registry.h"

namespace quorvel::service {

class ValueCache {
  public:
    static constexpr std::size_t kMaxEntries = kRecentValuesLimit;
    static constexpr std::size_t kMaxBytes = kRecentValuesBytes;
    // Larger values are read from SQLite every time: copying them costs more than the lookup.
    static constexpr std::size_t kMaxValueBytes = kRecentValueLargest;

    struct Entry {
        DWORD type = 0;
        std::string data;

        std::size_t bytes() const {
            return data.capacity() > std::string().capacity() ? data.capacity() + 1 : 0;
        }
        void drop() { std::string().swap(data); }
    };

    // The hive's stamp now, taken before the read whose row may be offered: everything read
    // under another stamp is forgotten.
    void observe(const CommitStamp& now);
    // A value read under the stamp observed last; null when not known.
    const Entry* find(std::int64_t key, std::string_view fold) { return entries_.find(key, fold); }
    // A row just read from SQLite, after observe() with the stamp taken before that read.
    void offer(std::int64_t key, std::string_view fold, DWORD type, const void* data,
               std::size_t size);
    void clear();

  private:
    bool observed_ = false;
    CommitStamp stamp_;
    ClockCache<Entry> entries_{kMaxEntries, kMaxBytes, kRecentValueOverhead};
};

}  // namespace quorvel::service
