#include "key_trees.h"

#include "native_registry.h"
#include "platform/native/registry_key.h"
#include "root_keys.h"

namespace quorvel::tool {

using native::RegistryKey;

namespace {

// Names are at most 16,383 characters, two bytes each at worst in a double-byte code page.
constexpr std::size_t kMaxNameBytes = 2 * 16384;
// Enough retries for a value that keeps growing between two reads, but never endless.
constexpr int kMaxAttempts = 32;

LONG enumerate_subkeys(HKEY key, std::vector<std::string>* names) {
    std::vector<char> name(256);
    for (DWORD index = 0;; ++index) {
        for (int attempt = 0;; ++attempt) {
            DWORD length = static_cast<DWORD>(name.size());
            const LONG status =
                RegEnumKeyExA(key, index, name.data(), &length, nullptr, nullptr, nullptr, nullptr);
            if (status == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
            if (status == ERROR_MORE_DATA && name.size() < kMaxNameBytes &&
                attempt < kMaxAttempts) {
                name.resize(name.size() * 2);
                continue;
            }
            if (status != ERROR_SUCCESS) return status;
            names->emplace_back(name.data(), length);
            break;
        }
    }
}

LONG enumerate_values(HKEY key, std::vector<RegValue>* values) {
    std::vector<char> name(256);
    std::vector<BYTE> data(1024);
    for (DWORD index = 0;; ++index) {
        for (int attempt = 0;; ++attempt) {
            DWORD name_length = static_cast<DWORD>(name.size());
            DWORD data_size = static_cast<DWORD>(data.size());
            DWORD type = 0;
            const LONG status = RegEnumValueA(key, index, name.data(), &name_length, nullptr, &type,
                                              data.data(), &data_size);
            if (status == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
            if (status == ERROR_MORE_DATA && attempt < kMaxAttempts) {
                // The platform tells the data size it needs but not the name's: a size that
                // did not grow means the name was too long.
                if (data_size > data.size() && data_size <= kMaxValueBytes) {
                    data.resize(data_size);
                    continue;
                }
                if (data_size <= data.size() && name.size() < kMaxNameBytes) {
                    name.resize(name.size() * 2);
                    continue;
                }
            }
            if (status != ERROR_SUCCESS) return status;
            RegValue value;
            value.name.assign(name.data(), name_length);
            value.type = type;
            value.data.assign(data.begin(), data.begin() + data_size);
            values->push_back(std::move(value));
            break;
        }
    }
}

std::string child_path(const std::string& path, const std::string& name) {
    return path.empty() ? name : path + "\\" + name;
}

LONG read_tree_below(Root root, const std::string& path, std::size_t depth, RegDocument* document) {
    if (depth > kMaxKeyDepth) return ERROR_BADDB;
    KeyContents contents;
    const LONG status = read_key(root, path, &contents);
    if (status != ERROR_SUCCESS) return status;
    RegKey key;
    key.path = join_rooted_path(root, path);
    key.values = std::move(contents.values);
    document->keys.push_back(std::move(key));
    for (const std::string& subkey : contents.subkeys) {
        const LONG child = read_tree_below(root, child_path(path, subkey), depth + 1, document);
        if (child != ERROR_SUCCESS) return child;
    }
    return ERROR_SUCCESS;
}

LONG delete_tree_below(Root root, const std::string& path, std::size_t depth) {
    if (depth > kMaxKeyDepth) return ERROR_BADDB;
    std::vector<std::string> subkeys;
    {
        RegistryKey key;
        LONG status = key.open(root_key(root), path, KEY_READ);
        if (status != ERROR_SUCCESS) return status;
        status = enumerate_subkeys(key.get(), &subkeys);
        if (status != ERROR_SUCCESS) return status;
    }
    for (const std::string& subkey : subkeys) {
        const LONG status = delete_tree_below(root, child_path(path, subkey), depth + 1);
        if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) return status;
    }
    return RegDeleteKeyA(root_key(root), path.c_str());
}

}  // namespace

RegistryStatus read_key(Root root, const std::string& path, KeyContents* contents) {
    RegistryKey key;
    LONG status = key.open(root_key(root), path, KEY_READ);
    if (status != ERROR_SUCCESS) return status;
    status = enumerate_subkeys(key.get(), &contents->subkeys);
    if (status != ERROR_SUCCESS) return status;
    return enumerate_values(key.get(), &contents->values);
}

RegistryStatus read_tree(Root root, const std::string& path, RegDocument* document) {
    return read_tree_below(root, path, 0, document);
}

RegistryStatus delete_value(Root root, const std::string& path, const std::string& name) {
    RegistryKey key;
    const LONG status = key.open(root_key(root), path, KEY_SET_VALUE);
    if (status != ERROR_SUCCESS) return status;
    return RegDeleteValueA(key.get(), name.c_str());
}

RegistryStatus delete_tree(Root root, const std::string& path) {
    // Deleting a root would empty a whole hive: nobody means that from the command line.
    if (path.empty()) return ERROR_ACCESS_DENIED;
    return delete_tree_below(root, path, 0);
}

}  // namespace quorvel::tool
