// Values one connection read since the hive's last commit, so that a read the hive cannot have
// changed is answered without SQLite. Everything is forgotten as soon as the hive's commit
// stamp moves (a commit by anyone, this connection included), so nothing stale is ever
// served; and the cache is bounded, in entries and in bytes, so it cannot grow with use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "commit_watch.h"
#include "connection_budget.h"
#include "quorvel_registry.h"

namespace quorvel::service {

class ValueCache {
  public:
    static constexpr std::size_t kMaxEntries = kValueCacheEntries;
    static constexpr std::size_t kMaxBytes = kValueCacheBytes;
    // Larger values are read from SQLite every time: copying them costs more than the lookup.
    static constexpr std::size_t kMaxValueBytes = 4096;

    struct Entry {
        DWORD type = 0;
        std::string data;
    };

    // The hive's stamp now, taken before the read whose row may be offered: everything read
    // under another stamp is forgotten.
    void observe(const CommitStamp& now);
    // A value read under the stamp observed last; null when not known.
    const Entry* find(std::int64_t key, std::string_view fold) const;
    // A row just read from SQLite, after observe() with the stamp taken before that read.
    void offer(std::int64_t key, std::string_view fold, DWORD type, const void* data,
               std::size_t size);
    void clear();

  private:
    static std::string slot(std::int64_t key, std::string_view fold);
    void drop_entries();

    bool observed_ = false;
    CommitStamp stamp_;
    std::unordered_map<std::string, Entry> entries_;
    std::size_t bytes_ = 0;
};

}  // namespace quorvel::service
