#include "root_names.h"

#include <cctype>

namespace quorvel::tool {
namespace {

struct RootName {
    const char* short_name;
    const char* long_name;
    Root root;
};

constexpr RootName kRoots[] = {{"HKCR", "HKEY_CLASSES_ROOT", Root::kClassesRoot},
                               {"HKCU", "HKEY_CURRENT_USER", Root::kCurrentUser},
                               {"HKLM", "HKEY_LOCAL_MACHINE", Root::kLocalMachine},
                               {"HKU", "HKEY_USERS", Root::kUsers}};

}  // namespace

bool same_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

std::optional<Root> root_from_name(std::string_view name) {
    for (const RootName& entry : kRoots) {
        if (same_ignoring_case(name, entry.short_name) ||
            same_ignoring_case(name, entry.long_name)) {
            return entry.root;
        }
    }
    return std::nullopt;
}

const char* root_long_name(Root root) {
    return kRoots[static_cast<int>(root)].long_name;
}

std::optional<RootedPath> split_rooted_path(std::string_view full_path) {
    const std::size_t slash = full_path.find('\\');
    const std::optional<Root> root = root_from_name(full_path.substr(0, slash));
    if (!root) return std::nullopt;
    if (slash == std::string_view::npos) return RootedPath{*root, std::string()};
    return RootedPath{*root, std::string(full_path.substr(slash + 1))};
}

std::string join_rooted_path(Root root, std::string_view path) {
    std::string full = root_long_name(root);
    if (!path.empty()) {
        full += '\\';
        full += path;
    }
    return full;
}

}  // namespace quorvel::tool
