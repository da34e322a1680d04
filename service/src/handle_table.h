// The process's open key handles.
//
// A handle is a 31-bit value taken from a counter that runs through 1 .. 2^31-1 and then
// starts again: bit 31 is never set, so no handle looks like one of the predefined roots
// (0x80000000 and up), and none is 0. A value is handed out only when the counter reaches it
// again, so a closed handle's value comes back only after the counter has passed every other
// value (2,147,483,646 of them); until then a stale or forged value finds no key rather than
// someone else's. The value's low bits pick its slot in a table kept at most half full, so a
// lookup is one index and one comparison.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "hive_key.h"
#include "quorvel_registry.h"

namespace quorvel::service {

class HandleTable {
  public:
    static constexpr HKEY kLastHandle = 0x7FFFFFFFu;
    static constexpr std::size_t kMaxOpenHandles = std::size_t{1} << 20;

    // ERROR_NOT_ENOUGH_MEMORY when kMaxOpenHandles are open.
    [[nodiscard]] LONG insert(std::shared_ptr<const HiveKey> key, HKEY* handle);
    // Null for a value that names no open handle.
    std::shared_ptr<const HiveKey> find(HKEY handle) const;
    bool erase(HKEY handle);
    void clear();

  private:
    struct Slot {
        // The handle this slot holds or last held; it names a key only while key is set.
        HKEY handle = 0;
        std::shared_ptr<const HiveKey> key;
    };
    static constexpr std::size_t kInitialSlots = 64;

    const Slot* slot_of(HKEY handle) const;
    void grow();

    mutable std::mutex mutex_;
    std::vector<Slot> slots_;  // a power of two in size, or empty
    std::size_t open_ = 0;
    HKEY next_ = 1;
};

}  // namespace quorvel::service
