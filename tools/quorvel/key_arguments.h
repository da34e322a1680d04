// A key as people paste it onto the command line: ROOT and KEYPATH apart, or ROOT\KEYPATH
// in one argument as the platform's reg tool and editor show it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "root_names.h"

namespace quorvel::tool {

struct KeyArgument {
    Root root;
    std::string path;
    std::string shown;     // as messages name it: HKCU\Software\x
    std::size_t consumed;  // arguments taken: 1 for ROOT\KEYPATH, else 1 or 2
};

struct KeyArgumentError {
    std::string message;  // one line, without "quorvel: "
};

// Reads the key at arguments[0]. A lone root name takes the next argument, when there is
// one, as the key path (the empty path "" names the root itself). A key path that starts with a
// root name is refused with the right forms: it would make a key named after the root.
std::optional<KeyArgument> parse_key_argument(const std::vector<std::string>& arguments,
                                              KeyArgumentError* error);

// The same, saying on standard error why when it fails.
std::optional<KeyArgument> key_argument_or_report(const std::vector<std::string>& arguments);

}  // namespace quorvel::tool
