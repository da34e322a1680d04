#include "platform_registry.h"

namespace quorvel::test_support {

HKEY to_hkey(Key key) {
    return key;
}

Key from_hkey(HKEY key) {
    return key;
}

void remove_key_tree(Key, const std::string&) {}

}  // namespace quorvel::test_support
