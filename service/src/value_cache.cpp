#include "value_cache.h"

#include <cstring>

namespace quorvel::service {
namespace {

// What an entry costs beyond its bytes: the node, the slot string, the data string.
constexpr std::size_t kEntryOverhead = 96;

}  // namespace

std::string ValueCache::slot(std::int64_t key, std::string_view fold) {
    std::string slot(sizeof key + fold.size(), '\0');
    std::memcpy(slot.data(), &key, sizeof key);
    if (!fold.empty()) std::memcpy(slot.data() + sizeof key, fold.data(), fold.size());
    return slot;
}

void ValueCache::observe(const CommitStamp& now) {
    if (observed_ && now == stamp_) return;
    clear();
    stamp_ = now;
    observed_ = true;
}

const ValueCache::Entry* ValueCache::find(std::int64_t key, std::string_view fold) const {
    if (entries_.empty()) return nullptr;
    const auto found = entries_.find(slot(key, fold));
    return found == entries_.end() ? nullptr : &found->second;
}

void ValueCache::offer(std::int64_t key, std::string_view fold, DWORD type, const void* data,
                       std::size_t size) {
    if (!observed_ || size > kMaxValueBytes) return;
    const std::size_t cost = kEntryOverhead + sizeof key + fold.size() + size;
    // Full: start again rather than track what is least used; the reads that refill it are
    // the ones the cache did not help.
    if (entries_.size() >= kMaxEntries || bytes_ + cost > kMaxBytes) drop_entries();
    // A row already here was read under the same stamp: it is the same row.
    const auto [entry, added] = entries_.try_emplace(slot(key, fold));
    if (!added) return;
    entry->second.type = type;
    if (size > 0) entry->second.data.assign(static_cast<const char*>(data), size);
    bytes_ += cost;
}

void ValueCache::drop_entries() {
    entries_.clear();
    bytes_ = 0;
}

void ValueCache::clear() {
    drop_entries();
    observed_ = false;
}

}  // namespace quorvel::service
