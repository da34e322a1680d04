#include "handle_table.h"

#include <utility>

namespace quorvel::service {

bool HandleTable::decode(HKEY handle, std::uint32_t* slot, std::uint32_t* generation) {
    *slot = handle & (kMaxSlots - 1);
    *generation = handle >> kSlotBits;
    return *generation != 0 && *generation < kGenerationLimit;
}

LONG HandleTable::insert(std::shared_ptr<const OpenKey> key, HKEY* handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::uint32_t index = 0;
    if (free_.size() > kFreeSlotsBeforeReuse || (slots_.size() == kMaxSlots && !free_.empty())) {
        index = free_.front();
        free_.pop_front();
    } else if (slots_.size() < kMaxSlots) {
        index = static_cast<std::uint32_t>(slots_.size());
        slots_.emplace_back();
    } else {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    Slot& slot = slots_[index];
    slot.key = std::move(key);
    *handle = (slot.generation << kSlotBits) | index;
    return ERROR_SUCCESS;
}

std::shared_ptr<const OpenKey> HandleTable::find(HKEY handle) const {
    std::uint32_t index = 0;
    std::uint32_t generation = 0;
    if (!decode(handle, &index, &generation)) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    if (index >= slots_.size()) return nullptr;
    const Slot& slot = slots_[index];
    if (slot.generation != generation) return nullptr;
    return slot.key;
}

bool HandleTable::erase(HKEY handle) {
    std::uint32_t index = 0;
    std::uint32_t generation = 0;
    if (!decode(handle, &index, &generation)) return false;
    std::shared_ptr<const OpenKey> released;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (index >= slots_.size()) return false;
        Slot& slot = slots_[index];
        if (slot.generation != generation || !slot.key) return false;
        released = std::move(slot.key);
        slot.key.reset();
        slot.generation = slot.generation + 1 < kGenerationLimit ? slot.generation + 1 : 1;
        free_.push_back(index);
    }
    return true;
}

void HandleTable::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    slots_.clear();
    free_.clear();
}

}  // namespace quorvel::service
