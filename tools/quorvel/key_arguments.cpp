#include "key_arguments.h"

#include <cstdio>

namespace quorvel::tool {
namespace {

std::string first_component(std::string_view path) {
    return std::string(path.substr(0, path.find('\\')));
}

std::string shown_key(std::string_view root_name, std::string_view path) {
    std::string shown(root_name);
    if (!path.empty()) {
        shown += '\\';
        shown += path;
    }
    return shown;
}

}  // namespace

std::optional<KeyArgument> parse_key_argument(const std::vector<std::string>& arguments,
                                              KeyArgumentError* error) {
    if (arguments.empty()) {
        error->message = "no key given";
        return std::nullopt;
    }
    const std::string& first = arguments[0];
    KeyArgument key{Root::kCurrentUser, {}, {}, 1};
    if (const std::optional<Root> root = root_from_name(first)) {
        key.root = *root;
        if (arguments.size() > 1) {
            key.path = arguments[1];
            key.consumed = 2;
        }
        key.shown = shown_key(first, key.path);
    } else if (const std::optional<RootedPath> rooted = split_rooted_path(first)) {
        key.root = rooted->root;
        key.path = rooted->path;
        key.shown = first;
    } else {
        error->message =
            "'" + first + "' is not a registry root: HKCR, HKCU, HKLM or HKU, or ROOT\\KEYPATH";
        return std::nullopt;
    }

    const std::string head = first_component(key.path);
    if (root_from_name(head)) {
        const std::string rest =
            key.path.size() > head.size() ? key.path.substr(head.size() + 1) : std::string();
        error->message = "the key path '" + key.path + "' starts with the root name " + head +
                         ": give the root once, as '" + shown_key(head, rest) + "' or as " + head +
                         " '" + rest + "'";
        return std::nullopt;
    }
    return key;
}

std::optional<KeyArgument> key_argument_or_report(const std::vector<std::string>& arguments) {
    KeyArgumentError error;
    std::optional<KeyArgument> key = parse_key_argument(arguments, &error);
    if (!key) std::fprintf(stderr, "quorvel: %s\n", error.message.c_str());
    return key;
}

}  // namespace quorvel::tool
