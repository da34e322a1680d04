// How an imported file reaches the registry: every key and value it touches is checked first
// (names against the registry's limits, and that each key can be opened or created with the
// rights storing needs), and only then is anything stored. On POSIX systems each hive's part is
// stored in one batch of the registry service, so a failure while storing leaves the hive as it
// was too; the platform has no such transaction, so there a failure after the checks passed
// (another program changing a key's rights meanwhile, a full disk) can leave part stored.
#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "hive_batches.h"
#include "key_trees.h"
#include "platform/native/registry_key.h"
#include "root_keys.h"
#include "system_code_page.h"

namespace quorvel::tool {

using native::RegistryKey;

namespace {

// The platform's documented limits, in characters.
constexpr std::size_t kMaxKeyNameChars = 255;
constexpr std::size_t kMaxValueNameChars = 16383;
// The registry creates at most this many levels of keys in one call.
constexpr std::size_t kLevelsPerCreate = 32;
constexpr REGSAM kDeleteRight = 0x00010000;

std::vector<std::string> key_names(const std::string& path) {
    std::vector<std::string> names;
    if (path.empty()) return names;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find('\\', start);
        names.push_back(path.substr(start, slash - start));
        if (slash == std::string::npos) return names;
        start = slash + 1;
    }
}

std::string joined(const std::vector<std::string>& names, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) {
        if (i != from) out += '\\';
        out += names[i];
    }
    return out;
}

std::string parent_of(const std::string& path) {
    const std::size_t slash = path.rfind('\\');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The key at path below root, created with every missing key above it, a bounded number of
// levels at a time.
LONG create_path(Root root, const std::string& path, RegistryKey* key) {
    const std::vector<std::string> names = key_names(path);
    if (names.size() <= kLevelsPerCreate) return key->create(root_key(root), path, KEY_WRITE);
    RegistryKey current;
    for (std::size_t from = 0; from < names.size(); from += kLevelsPerCreate) {
        const std::size_t to = std::min(names.size(), from + kLevelsPerCreate);
        RegistryKey next;
        const LONG status = next.create(from == 0 ? root_key(root) : current.get(),
                                        joined(names, from, to), KEY_WRITE);
        if (status != ERROR_SUCCESS) return status;
        current = std::move(next);
    }
    *key = std::move(current);
    return ERROR_SUCCESS;
}

LONG store_value(const RegistryKey& key, const RegValue& value) {
    if (value.remove) {
        const LONG status = RegDeleteValueA(key.get(), value.name.c_str());
        return status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status;
    }
    return key.set(value.name.c_str(), value.type, value.data);
}

std::string value_label(const RegValue& value) {
    return value.name.empty() ? std::string("the default value") : "value \"" + value.name + "\"";
}

// Checks everything a document asks of the registry before any of it is stored.
class DocumentCheck {
  public:
    explicit DocumentCheck(const CodePage& code_page) : code_page_(code_page) {}

    // *writes tells whether storing the entry changes the registry: a key deleted that is not
    // there (and that no earlier entry makes) changes nothing.
    std::optional<ApplyFailure> check(const RegKey& entry, const RootedPath& rooted, bool* writes) {
        *writes = true;
        for (const std::string& name : key_names(rooted.path)) {
            const std::size_t length = code_page_.character_count(name);
            if (length > kMaxKeyNameChars) {
                return ApplyFailure{entry.line,
                                    "cannot create key " + entry.path + " (a key name of " +
                                        std::to_string(length) +
                                        " characters; the registry takes at most 255)",
                                    ERROR_INVALID_PARAMETER};
            }
        }
        for (const RegValue& value : entry.values) {
            const std::size_t length = code_page_.character_count(value.name);
            if (length > kMaxValueNameChars) {
                return ApplyFailure{value.line,
                                    "cannot store a value in " + entry.path + " (a name of " +
                                        std::to_string(length) +
                                        " characters; the registry takes at most 16,383)",
                                    ERROR_INVALID_PARAMETER};
            }
        }
        const LONG status = entry.remove ? check_removal(rooted, writes) : check_storing(rooted);
        if (status == ERROR_SUCCESS) return std::nullopt;
        return ApplyFailure{
            entry.line,
            std::string(entry.remove ? "cannot delete key " : "cannot create key ") + entry.path,
            status};
    }

  private:
    LONG check_removal(const RootedPath& rooted, bool* writes) {
        // An earlier entry makes it, in a hive that is written anyway.
        const bool made_here = to_be_created_.count(known_path(rooted)) != 0;
        // What is deleted may be made again further on: what was learnt of it no longer holds.
        to_be_created_.clear();
        if (made_here) return ERROR_SUCCESS;
        // Whether it is there is asked first: the registry service answers a request to
        // write a hive it may not write before it looks for the key.
        RegistryKey key;
        LONG status = key.open(root_key(rooted.root), rooted.path, KEY_READ);
        if (status == ERROR_FILE_NOT_FOUND) {
            *writes = false;
            return ERROR_SUCCESS;
        }
        if (status == ERROR_SUCCESS)
            status = key.open(root_key(rooted.root), rooted.path, KEY_READ | kDeleteRight);
        return status;
    }

    LONG check_storing(const RootedPath& rooted) {
        const std::string known = known_path(rooted);
        // Below a key this file creates, nothing exists yet to be refused.
        if (to_be_created_.count(known_path_parent(known)) != 0) {
            to_be_created_.insert(known);
            return ERROR_SUCCESS;
        }
        // An existing key is opened as storing opens it.
        RegistryKey key;
        LONG status = key.open(root_key(rooted.root), rooted.path, KEY_WRITE);
        if (status != ERROR_FILE_NOT_FOUND) return status;
        // A key to create: the deepest key above it that exists must let a subkey be made. The
        // keys missing in between are made with it, so nothing below them needs asking again.
        to_be_created_.insert(known);
        std::string above = rooted.path;
        while (!above.empty()) {
            above = parent_of(above);
            status = key.open(root_key(rooted.root), above, KEY_CREATE_SUB_KEY);
            if (status != ERROR_FILE_NOT_FOUND) return status;
            to_be_created_.insert(known_path(RootedPath{rooted.root, above}));
        }
        return status;
    }

    // The tool's own comparisons fold ASCII only; a name that the registry folds further is
    // merely looked up again.
    static std::string known_path(const RootedPath& rooted) {
        std::string out = std::to_string(static_cast<int>(rooted.root)) + "\\" + rooted.path;
        for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    }
    static std::string known_path_parent(const std::string& known) {
        const std::size_t slash = known.rfind('\\');
        return known.substr(0, slash);
    }

    const CodePage& code_page_;
    std::set<std::string> to_be_created_;
};

}  // namespace

std::optional<ApplyFailure> apply_document(const RegDocument& document) {
    std::vector<RootedPath> rooted_keys;
    rooted_keys.reserve(document.keys.size());
    std::vector<bool> writes(document.keys.size(), true);
    DocumentCheck checks(system_code_page());
    for (const RegKey& entry : document.keys) {
        std::optional<RootedPath> rooted = split_rooted_path(entry.path);
        if (!rooted) return ApplyFailure{entry.line, "no registry root in " + entry.path, 0};
        bool entry_writes = true;
        if (std::optional<ApplyFailure> failure = checks.check(entry, *rooted, &entry_writes)) {
            return failure;
        }
        writes[rooted_keys.size()] = entry_writes;
        rooted_keys.push_back(std::move(*rooted));
    }

    Batches batches;
    // Every hive to change is taken before anything is stored: one that cannot be written
    // fails the import here.
    for (std::size_t i = 0; i < document.keys.size(); ++i) {
        if (!writes[i]) continue;
        const LONG status = batches.begin(rooted_keys[i].root);
        if (status != ERROR_SUCCESS) {
            return ApplyFailure{
                document.keys[i].line,
                std::string("cannot store in ") + root_long_name(rooted_keys[i].root), status};
        }
    }
    for (std::size_t i = 0; i < document.keys.size(); ++i) {
        const RegKey& entry = document.keys[i];
        const RootedPath& rooted = rooted_keys[i];
        if (entry.remove) {
            const LONG status = delete_tree(rooted.root, rooted.path);
            if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
                return ApplyFailure{entry.line, "cannot delete key " + entry.path, status};
            }
            continue;
        }
        RegistryKey key;
        const LONG status = create_path(rooted.root, rooted.path, &key);
        if (status != ERROR_SUCCESS) {
            return ApplyFailure{entry.line, "cannot create key " + entry.path, status};
        }
        for (const RegValue& value : entry.values) {
            const LONG value_status = store_value(key, value);
            if (value_status != ERROR_SUCCESS) {
                return ApplyFailure{value.line,
                                    std::string(value.remove ? "cannot delete " : "cannot store ") +
                                        value_label(value) + " in " + entry.path,
                                    value_status};
            }
        }
    }
    const LONG stored = batches.store();
    if (stored != ERROR_SUCCESS) {
        return ApplyFailure{document.keys.empty() ? 0 : document.keys.front().line,
                            "cannot store the file's changes", stored};
    }
    return std::nullopt;
}

}  // namespace quorvel::tool
