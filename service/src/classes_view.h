// HKEY_CLASSES_ROOT as the platform documents it: a view that merges the machine's classes
// (HKLM\Software\Classes) with the current user's (HKCU\Software\Classes), the user's taking
// priority. A key of the view is known by its folded path below either classes key; each call
// finds which hive's key it stands for, so a per-user class made or removed meanwhile shows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hive_connection.h"
#include "hive_key.h"
#include "quorvel_registry.h"
#include "session.h"

namespace quorvel::service {

// The hive's connection for the view: null, with success, for the user's hive of a user who
// has no place for one, whose classes the view then lacks.
[[nodiscard]] LONG classes_connection(CallScope& scope, HiveKind hive, HiveConnection** connection);

// The key at `relative` below a classes key in a hive: its folded path from the hive's root.
std::string classes_path(std::string_view relative);

// The key a path of the view stands for: the user's when the user's classes have it (reads,
// and writes of values, go there), else the machine's; ERROR_FILE_NOT_FOUND when neither has
// it. The target keeps the view key's depth and access.
[[nodiscard]] LONG classes_target(CallScope& scope, const HiveKey& view_key, HiveKey* target);

// Where new keys below the view key go, and the key there to make them below: the user's hive
// when the deepest of `relative`'s keys that the view has (the view key itself, at least) is
// in the user's classes only; else the machine's, as the platform stores new classes keys.
// `made_below` gets how many of the names of `relative` that key already covers.
[[nodiscard]] LONG classes_creation_parent(CallScope& scope, const HiveKey& view_key,
                             const std::vector<std::string_view>& names, HiveKey* parent,
                             std::size_t* made_below);

}  // namespace quorvel::service
