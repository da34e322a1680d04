// The registry's four roots as the tool names them: short and long names on the command line,
// long names (or short ones) at the head of a key path in a .reg file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::tool {

enum class Root { kClassesRoot = 0, kCurrentUser = 1, kLocalMachine = 2, kUsers = 3 };

// ASCII letters compare without regard to case, as the registry compares names.
bool same_ignoring_case(std::string_view a, std::string_view b);

// The root named by HKCR/HKCU/HKLM/HKU or HKEY_CLASSES_ROOT/..., in any case.
std::optional<Root> root_from_name(std::string_view name);

// The name a .reg file carries, e.g. HKEY_CURRENT_USER.
const char* root_long_name(Root root);

// The selector the library's GetReservedKey takes for the root.
inline int root_selector(Root root) {
    return static_cast<int>(root);
}

// A full key path split at its first backslash: "HKEY_CURRENT_USER\Software\x" gives the
// current user's root and "Software\x"; a path naming the root alone gives an empty rest.
struct RootedPath {
    Root root;
    std::string path;
};
std::optional<RootedPath> split_rooted_path(std::string_view full_path);

// "HKEY_CURRENT_USER" or "HKEY_CURRENT_USER\path": the inverse of split_rooted_path.
std::string join_rooted_path(Root root, std::string_view path);

}  // namespace quorvel::tool
