#include "exports.h"

#include "platform/registry_backend.h"
#include "registry/operations.h"
#include "result_texts.h"

using quorvel::platform::system_registry;

extern "C" {

std::uint32_t QUORVEL_CALL GetReservedKey(std::int32_t root) {
    return quorvel::registry::reserved_key(root);
}

std::uint32_t QUORVEL_CALL GetSubKey(std::uint32_t parent, const char* path) {
    return quorvel::registry::open_subkey(system_registry(), parent, path);
}

const char* QUORVEL_CALL GetValueData(std::uint32_t parent, const char* path, const char* name) {
    using quorvel::registry::read_value_text;
    using quorvel::registry::system_memory;
    // The new text replaces the old only once it is complete, so a path or name that points
    // into the previous result is still intact while it is read; the thread's block is used
    // again, so a warm read allocates nothing.
    quorvel::registry::Text* result = quorvel::module::thread_result_text();
    if (result == nullptr) {
        read_value_text(system_registry(), system_memory(), parent, path, name);
        return "";
    }
    read_value_text(system_registry(), system_memory(), parent, path, name, *result);
    return result->c_str();
}

std::int32_t QUORVEL_CALL SetValueData(std::uint32_t parent, const char* path, const char* name,
                                       const char* data) {
    return quorvel::registry::write_value_text(system_registry(), parent, path, name, data) ? 1 : 0;
}

}  // extern "C"
