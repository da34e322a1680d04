// Where a handle's listing stood after its last RegEnumValueA or RegEnumKeyExA call.
//
// Listing goes index by index, and the index-th entry is found from scratch unless the caller
// continues from where it stood: then the next entry is the first one after the folded name
// the last call stood at, one index lookup. That holds only while the hive has not changed, so
// a position is kept with the hive's commit stamp, taken before the read it comes from, and is
// used only under the same stamp.
//
// A handle may be used from several threads at once, so the positions are behind a lock. Most
// handles never list (GetValueData opens one for every read), so a handle's positions are made
// on its first listing call; a copy of a key's description starts without them, as a new
// handle does.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "commit_watch.h"
#include "quorvel_registry.h"

namespace quorvel::service {

enum class Listing { kValues = 0, kSubkeys = 1 };

class ListingCursor {
  public:
    struct Position {
        DWORD index = 0;
        std::string fold;  // the entry's folded name (for subkeys, its folded path)
        CommitStamp stamp;
    };
    // A value read, in the same snapshot, after the one a step gave: the next steps are
    // answered from these while the hive's stamp stays the one they were read under.
    struct AheadValue {
        std::string fold;
        std::string name;
        DWORD type = 0;
        std::string data;
    };
    static constexpr std::size_t kMaxAheadValues = 128;
    static constexpr std::size_t kMaxAheadBytes = 64 * 1024;

    // The last position of that listing; false when there is none.
    bool recall(Listing listing, Position* position) const;
    // Moves the listing to an entry read from the hive, with the values read after it (for
    // the values' listing), in one change: the values kept ahead always follow the position.
    void remember(Listing listing, DWORD index, std::string_view fold, const CommitStamp& stamp,
                  std::vector<AheadValue> ahead = {});
    void forget(Listing listing);

    // The value at index when it was read ahead under stamp, the position moved to it.
    bool take_ahead(DWORD index, const CommitStamp& stamp, AheadValue* value);

  private:
    struct Slot {
        bool valid = false;
        Position position;
    };
    mutable std::mutex mutex_;
    Slot slots_[2];
    std::vector<AheadValue> ahead_;
    std::size_t ahead_next_ = 0;
};

// A handle's cursor, made when first asked for.
class ListingCursorSlot {
  public:
    ListingCursorSlot() = default;
    ListingCursorSlot(const ListingCursorSlot&) {}
    ListingCursorSlot& operator=(const ListingCursorSlot&) { return *this; }
    ~ListingCursorSlot() { delete cursor_.load(std::memory_order_acquire); }

    ListingCursor& get() const {
        ListingCursor* cursor = cursor_.load(std::memory_order_acquire);
        if (cursor != nullptr) return *cursor;
        auto made = std::make_unique<ListingCursor>();
        // Two threads may make one at once: the first one stored is kept.
        if (cursor_.compare_exchange_strong(cursor, made.get(), std::memory_order_acq_rel)) {
            return *made.release();
        }
        return *cursor;
    }

  private:
    mutable std::atomic<ListingCursor*> cursor_{nullptr};
};

}  // namespace quorvel::service
