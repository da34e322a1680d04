#include "handle_table.h"

#include <utility>

namespace quorvel::service {

const HandleTable::Slot* HandleTable::slot_of(HKEY handle) const {
    if (handle == 0 || handle > kLastHandle || slots_.empty()) return nullptr;
    const Slot& slot = slots_[handle & (slots_.size() - 1)];
    if (slot.handle != handle || !slot.key) return nullptr;
    return &slot;
}

// Two open handles never share their low bits in the smaller table, so they do not in the
// larger one either: every entry finds its slot free.
void HandleTable::grow() {
    std::vector<Slot> larger(slots_.empty() ? kInitialSlots : slots_.size() * 2);
    for (Slot& slot : slots_) {
        if (slot.key) larger[slot.handle & (larger.size() - 1)] = std::move(slot);
    }
    slots_ = std::move(larger);
}

LONG HandleTable::insert(std::shared_ptr<const HiveKey> key, HKEY* handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (open_ >= kMaxOpenHandles) return ERROR_NOT_ENOUGH_MEMORY;
    if ((open_ + 1) * 2 > slots_.size()) grow();
    // At most half the slots are taken, so a free one comes within a few values; a value whose
    // slot is taken (by a handle open since the counter last came by) is passed over.
    for (std::size_t tries = 0; tries < slots_.size(); ++tries) {
        const HKEY value = next_;
        next_ = next_ == kLastHandle ? 1 : next_ + 1;
        Slot& slot = slots_[value & (slots_.size() - 1)];
        if (slot.key) continue;
        slot.handle = value;
        slot.key = std::move(key);
        ++open_;
        *handle = value;
        return ERROR_SUCCESS;
    }
    return ERROR_NOT_ENOUGH_MEMORY;
}

std::shared_ptr<const HiveKey> HandleTable::find(HKEY handle) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Slot* slot = slot_of(handle);
    return slot ? slot->key : nullptr;
}

bool HandleTable::erase(HKEY handle) {
    std::shared_ptr<const HiveKey> released;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only the open handle itself closes its slot: a forged value, or one closed already,
        // must not free a slot a second time.
        const Slot* found = slot_of(handle);
        if (found == nullptr) return false;
        Slot& slot = slots_[handle & (slots_.size() - 1)];
        released = std::move(slot.key);
        slot.key.reset();
        --open_;
    }
    // The key is let go outside the lock.
    return true;
}

void HandleTable::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The counter runs on, so that values handed out before are not handed out again soon.
    slots_.clear();
    open_ = 0;
}

}  // namespace quorvel::service
