#include "listing_cursor.h"

#include <utility>

namespace quorvel::service {

bool ListingCursor::recall(Listing listing, Position* position) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Slot& slot = slots_[static_cast<int>(listing)];
    if (!slot.valid) return false;
    *position = slot.position;
    return true;
}

void ListingCursor::remember(Listing listing, DWORD index, std::string_view fold,
                             const CommitStamp& stamp, std::vector<AheadValue> ahead) {
    std::lock_guard<std::mutex> lock(mutex_);
    Slot& slot = slots_[static_cast<int>(listing)];
    slot.valid = true;
    slot.position.index = index;
    slot.position.fold.assign(fold.data(), fold.size());
    slot.position.stamp = stamp;
    if (listing == Listing::kValues) {
        ahead_ = std::move(ahead);
        ahead_next_ = 0;
    }
}

void ListingCursor::forget(Listing listing) {
    std::lock_guard<std::mutex> lock(mutex_);
    slots_[static_cast<int>(listing)].valid = false;
    if (listing == Listing::kValues) {
        ahead_.clear();
        ahead_next_ = 0;
    }
}

bool ListingCursor::take_ahead(DWORD index, const CommitStamp& stamp, AheadValue* value) {
    std::lock_guard<std::mutex> lock(mutex_);
    Slot& slot = slots_[static_cast<int>(Listing::kValues)];
    if (!slot.valid || ahead_next_ >= ahead_.size() || slot.position.stamp != stamp || index == 0 ||
        slot.position.index != index - 1) {
        return false;
    }
    *value = std::move(ahead_[ahead_next_++]);
    slot.position.index = index;
    slot.position.fold = value->fold;
    return true;
}

}  // namespace quorvel::service
