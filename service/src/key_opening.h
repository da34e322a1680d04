// Finding a key below an open one, and reading a value of a key found so, shared by the calls
// that hand out a handle (RegOpenKeyExA, RegCreateKeyExA) and those that leave none behind.
#pragma once

#include "api_entry.h"
#include "hive_key.h"
#include "key_path.h"
#include "quorvel_registry.h"
#include "session.h"

namespace quorvel::service {

// Opens (or, for create, makes) the key at path below start with the rights desired, as
// RegOpenKeyExA / RegCreateKeyExA would before handing out a handle: the key is written to
// *result and *created says whether create made it.
[[nodiscard]] LONG open_below(CallScope& scope, const HiveKey& start, KeyPath& path, REGSAM desired,
                              bool create, const char* key_class, HiveKey* result, bool* created);

// RegOpenKeyExA (KEY_QUERY_VALUE) of path below start and RegQueryValueExA of the key it
// opens, with the answer the two give, in one read where the key is in one hive
// (value_below.cpp).
[[nodiscard]] LONG query_value_below(CallContext& call, const HiveKey& start, KeyPath& path,
                                     LPCSTR value_name, LPDWORD type, LPBYTE data,
                                     LPDWORD data_size);

// RegQueryValueExA's answer for an open key (a predefined one or one a handle holds).
[[nodiscard]] LONG query_values_of(CallContext& call, const HiveKey& key, LPCSTR value_name,
                                   LPDWORD type, LPBYTE data, LPDWORD data_size);

}  // namespace quorvel::service
