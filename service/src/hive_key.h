// What a key handle stands for: a key in one hive, found by row id, with the rights it was
// opened with. Nothing in it belongs to a thread or a database connection, so a handle works
// on any thread, and in a child process after fork.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "listing_cursor.h"
#include "quorvel_registry.h"

namespace quorvel::service {

enum class HiveKind : std::uint8_t {
    kMachine,  // HKEY_LOCAL_MACHINE
    kUser,     // HKEY_CURRENT_USER
    kUsers,    // HKEY_USERS itself: holds no values and two keys, the hives below
    // HKEY_USERS\.DEFAULT: the settings new users start from, in a hive of the machine's
    // (beside the machine hive, written by whoever may write that folder's files: root).
    kDefaultUser,
    // HKEY_CLASSES_ROOT and the keys below it: the machine's and the user's classes merged
    // (see classes_view.h); the path is relative to either classes key.
    kClasses,
};

// Whether a batch was rolled back, shared by the handles to keys it made: until it is kept,
// such a key exists only in the batch, and its row id may be given to the next key made once
// the batch is gone.
struct BatchFate {
    std::atomic<bool> discarded{false};
};

// Row id of a key not looked up yet (HKEY_CLASSES_ROOT is known by its path until first use).
inline constexpr std::int64_t kUnresolvedKey = 0;

struct HiveKey {
    HiveKind hive = HiveKind::kMachine;
    std::int64_t id = kUnresolvedKey;
    // Folded path from the hive's root, so that opening below this key is one lookup.
    std::string path;
    // Levels below the hive's root, for the platform's depth limit.
    std::uint32_t depth = 0;
    REGSAM access = 0;
    // The hive file the key was found in (see hive_identity.h); 0 for the predefined keys.
    std::uint64_t generation = 0;
    // The batch the key was made in, while that batch was open; null for a key that was
    // committed when found.
    std::shared_ptr<const BatchFate> made_in_batch{};
    // Where this handle's listings stand; a copy starts without.
    ListingCursorSlot listing{};
};

}  // namespace quorvel::service
