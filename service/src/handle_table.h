// The process's open key handles.
//
// A handle is a 32-bit value: a slot index in the low bits and that slot's generation above
// it. Closing a handle bumps its slot's generation, and free slots are reused oldest first and
// only once many are free, so a value just closed is not handed out again for a long time and
// a stale or forged value finds no key rather than someone else's.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "open_key.h"
#include "quorvel_registry.h"

namespace quorvel::service {

class HandleTable {
  public:
    static constexpr unsigned kSlotBits = 20;
    static constexpr std::uint32_t kMaxSlots = 1u << kSlotBits;
    // Generations stay below 2^11 so that bit 31 is never set: no handle looks like one of the
    // predefined roots (0x80000000 and up), and none is 0.
    static constexpr std::uint32_t kGenerationLimit = 1u << (31 - kSlotBits);
    static constexpr std::size_t kFreeSlotsBeforeReuse = 1024;

    // ERROR_NOT_ENOUGH_MEMORY when every slot is taken.
    LONG insert(std::shared_ptr<const OpenKey> key, HKEY* handle);
    // Null for a value that names no open handle.
    std::shared_ptr<const OpenKey> find(HKEY handle) const;
    bool erase(HKEY handle);
    void clear();

  private:
    struct Slot {
        std::uint32_t generation = 1;
        std::shared_ptr<const OpenKey> key;
    };
    static bool decode(HKEY handle, std::uint32_t* slot, std::uint32_t* generation);

    mutable std::mutex mutex_;
    std::vector<Slot> slots_;
    std::deque<std::uint32_t> free_;
};

}  // namespace quorvel::service
