// What list, delete, export and import do to the registry, through the platform's registry
// functions themselves rather than the library's four exports, which can only read and write
// text values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "reg_file.h"
#include "root_names.h"

namespace quorvel::tool {

// The platform's status code; 0 is success.
using RegistryStatus = std::int32_t;
constexpr RegistryStatus kStatusNotFound = 2;

struct KeyContents {
    std::vector<std::string> subkeys;
    std::vector<RegValue> values;
};

// A key's subkey names and values, in the registry's order.
RegistryStatus read_key(Root root, const std::string& path, KeyContents* contents);

// The key and its whole subtree, each key before its subkeys, appended to document.
RegistryStatus read_tree(Root root, const std::string& path, RegDocument* document);

RegistryStatus delete_value(Root root, const std::string& path, const std::string& name);

// The key and everything below it; the platform deletes only keys without subkeys.
RegistryStatus delete_tree(Root root, const std::string& path);

struct ApplyFailure {
    std::size_t line;
    std::string action;  // e.g. "cannot create key HKEY_CURRENT_USER\x"
    RegistryStatus status;
};

// Stores what a document says, in its order, after checking all of it: a failure found by
// the checks stores nothing; on POSIX systems neither does one found while storing (each
// hive's part is one batch of the registry service). Keys and values the document deletes
// that are not there already count as deleted.
std::optional<ApplyFailure> apply_document(const RegDocument& document);

}  // namespace quorvel::tool
