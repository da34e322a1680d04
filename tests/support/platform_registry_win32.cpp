#include "platform_registry.h"

namespace quorvel::test_support {

HKEY to_hkey(Key key) {
    return reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(key));
}

Key from_hkey(HKEY key) {
    return static_cast<Key>(reinterpret_cast<ULONG_PTR>(key));
}

void remove_key_tree(Key parent, const std::string& path) {
    RegDeleteTreeA(to_hkey(parent), path.c_str());
}

}  // namespace quorvel::test_support
