// What the registry functions share once inside (api_entry.h): the predefined keys, handles
// told from them and kept alive for a call, the rows the value and listing calls work on.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "hive_connection.h"
#include "hive_identity.h"
#include "hive_key.h"
#include "key_path.h"
#include "quorvel_registry.h"
#include "session.h"

namespace quorvel::service {

// HKEY_CLASSES_ROOT is the merged view of the machine's and the user's classes.
extern const HiveKey kClassesRoot;
extern const HiveKey kCurrentUser;
extern const HiveKey kLocalMachine;
extern const HiveKey kUsers;
extern const HiveKey kDefaultUser;

// The name of HKEY_USERS\.DEFAULT, as the platform spells it.
inline constexpr const char* kDefaultUserKeyName = ".DEFAULT";

// A key a call works on: a predefined root, or an open handle kept alive for the call even if
// another thread closes it meanwhile.
struct KeyRef {
    std::shared_ptr<const HiveKey> owner;
    const HiveKey* key = nullptr;
};

inline bool is_predefined(HKEY key) {
    return key >= HKEY_CLASSES_ROOT && key <= HKEY_USERS;
}

bool resolve_handle(CallScope& scope, HKEY handle, KeyRef* ref);

// HKEY_USERS holds two keys: .DEFAULT, and the current user's hive, named by the decimal user
// id (where the platform would use the user's security identifier), so HKU\1000 is HKCU for
// uid 1000. The effective user id: the hive is that user's.
std::string current_user_key_name();

// Rewrites a path below HKEY_USERS as a path below the root of the hive its first name
// names. False when that is neither the current user's nor .DEFAULT.
bool rebase_below_users(KeyPath& path, const HiveKey** parent);

// The connection to a key's hive and the key's row there, as the value and listing calls
// need them (for a key of the classes view, the key it stands for now). for_writing refuses a
// hive this process may only read.
struct KeyRow {
    HiveConnection* connection = nullptr;
    std::int64_t id = 0;
    // The key's folded path from its hive's root, for writers only (empty for readers).
    std::string path;
};
[[nodiscard]] LONG key_row(CallScope& scope, const HiveKey& key, bool for_writing, KeyRow* row);

// The hive a predefined key's values are in, for the calls on a whole hive (batches, the hive's
// file): HKEY_CURRENT_USER and HKEY_USERS the user's, HKEY_LOCAL_MACHINE and HKEY_CLASSES_ROOT
// the machine's. False for any other handle.
bool hive_of_root(HKEY root, HiveKind* hive);

}  // namespace quorvel::service
