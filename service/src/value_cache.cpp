#include "value_cache.h"

namespace quorvel::service {

void ValueCache::observe(const CommitStamp& now) {
    if (observed_ && now == stamp_) return;
    clear();
    stamp_ = now;
    observed_ = true;
}

void ValueCache::offer(std::int64_t key, std::string_view fold, DWORD type, const void* data,
                       std::size_t size) {
    if (!observed_ || size > kMaxValueBytes) return;
    // A value that does not fit is simply not kept: the read still answered.
    static_cast<void>(entries_.insert(key, fold, [&](Entry& entry) {
        entry.type = type;
        entry.data.assign(static_cast<const char*>(data), size);
    }));
}

void ValueCache::clear() {
    entries_.clear();
    observed_ = false;
}

}  // namespace quorvel::service
